// Long values in pieces.
//
// A row read arrives whole in libpq's buffer, so a Datum longer than a piece
// is left out of the row that is fetched (only its length comes) and read
// afterwards through a cursor of its own, a slice at a time. The cursor's
// query takes the value once from the row (decompressed, and for text made
// UTF-8 bytes) and hands out slices of it from a series of offsets: a slice
// taken with substring() straight from the table would decompress a
// compressed value, or walk a text's characters, from its start for every
// slice, which makes the time grow with the square of the value's size.
//
// A row inserted with a long Datum goes to the server in a COPY of its own,
// the value sent in pieces as its stream gives them: text in COPY text form
// (UTF-16 made UTF-8 piece by piece), bytes in binary form, which carries a
// value up to the server's 1 GB field where hexadecimal text would stop at
// half of it, and which needs the exact length before the first byte.
#include <arpa/inet.h>
#include <algorithm>
#include <cstring>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/pq/pqbackend.h"
#include "platform/dataaccess/streams.h"

namespace tq::db::pq {

namespace {

// Bytes of slices one FETCH aims at, and the most slices it asks for (tiny
// pieces would otherwise make a result of many rows).
constexpr std::size_t kSliceFetchBytes = 1u << 20;
constexpr std::size_t kMaxSlicesPerFetch = 4096;

bool PlainName(std::string_view s) {
    return !s.empty() &&
           s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
               std::string_view::npos;
}

std::string_view TrimView(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Finds word (upper case, with its surrounding spaces) in text, ignoring case.
std::size_t FindUpper(std::string_view text, std::string_view word, std::size_t from = 0) {
    for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < word.size() && same; ++k) {
            char c = text[i + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            same = c == word[k];
        }
        if (same) return i;
    }
    return std::string_view::npos;
}

class SliceStream final : public ReadOnlyStream {
  public:
    SliceStream(ConnectionPtr connection, std::string cursor, std::uint64_t generation, int perFetch)
        : connection_(std::move(connection)),
          cursor_(std::move(cursor)),
          generation_(generation),
          perFetch_(perFetch) {}

    // The first batch, which also gives the value's length.
    HRESULT Start(std::uint64_t& length) {
        const HRESULT hr = FetchBatch();
        if (FAILED(hr)) return hr;
        std::int64_t bytes = 0;
        if (PQntuples(batch_.Get()) == 0 || !ReadInteger(batch_.Get(), 0, 1, bytes) || bytes < 0)
            return connection_->Error(E_FAIL, IID_IRowset,
                                      u"A long value could not be read: its row is no longer there.");
        length = static_cast<std::uint64_t>(bytes);
        return S_OK;
    }

    HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) override {
        std::uint32_t done = 0;
        auto* out = static_cast<char*>(buffer);
        while (done < byteCount) {
            if (!batch_ || row_ >= PQntuples(batch_.Get())) {
                if (ended_) break;
                const HRESULT hr = FetchBatch();
                if (FAILED(hr)) {
                    if (bytesRead) *bytesRead = done;
                    return hr;
                }
                continue;
            }
            const int size = PQgetlength(batch_.Get(), row_, 0);
            const std::size_t take =
                std::min<std::size_t>(static_cast<std::size_t>(size) - offset_, byteCount - done);
            if (take) std::memcpy(out + done, PQgetvalue(batch_.Get(), row_, 0) + offset_, take);
            done += static_cast<std::uint32_t>(take);
            offset_ += take;
            if (offset_ >= static_cast<std::size_t>(size)) {
                ++row_;
                offset_ = 0;
            }
        }
        if (bytesRead) *bytesRead = done;
        return done == byteCount ? S_OK : S_FALSE;
    }

  private:
    ~SliceStream() override { connection_->CloseCursor(cursor_, generation_); }

    HRESULT FetchBatch() {
        batch_ = Result();
        row_ = 0;
        offset_ = 0;
        if (generation_ != connection_->Generation())
            return connection_->Error(E_UNEXPECTED, IID_IRowset,
                                      u"A long value's cursor was closed when its transaction ended.");
        const HRESULT hr = connection_->Run("FETCH FORWARD " + std::to_string(perFetch_) + " FROM " + cursor_,
                                            IID_IRowset, &batch_, 1);
        if (FAILED(hr)) return hr;
        if (PQntuples(batch_.Get()) < perFetch_) ended_ = true;
        return S_OK;
    }

    ConnectionPtr connection_;
    std::string cursor_;
    std::uint64_t generation_;
    int perFetch_;
    Result batch_;
    int row_ = 0;
    std::size_t offset_ = 0;
    bool ended_ = false;
};

}  // namespace

bool LongValueSelect(const std::string& sql, std::size_t threshold, LongValueQuery& out) {
    const std::string_view text = TrimView(sql);
    if (FindUpper(text, "SELECT ") != 0) return false;
    const std::size_t from = FindUpper(text, " FROM ");
    if (from == std::string_view::npos) return false;
    std::vector<std::string_view> list;
    for (std::string_view rest = text.substr(7, from - 7);;) {
        const std::size_t comma = rest.find(',');
        list.push_back(TrimView(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (list.size() != 3 || !std::all_of(list.begin(), list.end(), PlainName)) return false;
    const std::string_view after = TrimView(text.substr(from + 6));
    const std::string_view table = after.substr(0, after.find_first_of(" \t\r\n"));
    if (!PlainName(table)) return false;
    const std::string datum(list[2]);
    out.table = std::string(table);
    out.key = std::string(list[0]);
    out.datum = datum;
    out.head = "SELECT " + std::string(list[0]) + ", " + std::string(list[1]) + ", CASE WHEN octet_length(" +
               datum + ") > " + std::to_string(threshold) + " THEN NULL ELSE " + datum + " END AS " + datum +
               ", octet_length(" + datum + ")";
    out.sql = out.head + std::string(text.substr(from));
    return true;
}

HRESULT OpenLongValue(const ConnectionPtr& connection, const LongValueQuery& query, std::int64_t id,
                      bool text, ComPtr<ISequentialStream>& stream, std::uint64_t& length) {
    stream = nullptr;
    length = 0;
    const std::size_t slice = PieceBytes();
    const int perFetch =
        static_cast<int>(std::clamp<std::size_t>(kSliceFetchBytes / slice, 1, kMaxSlicesPerFetch));
    // The value is taken once (OFFSET 0 keeps the inner query a step of
    // its own, whose row the slices then read), as UTF-8 bytes for text.
    const std::string value =
        text ? "convert_to(" + query.datum + ", 'UTF8')" : "substring(" + query.datum + " from 1)";
    const std::string sql = "SELECT substring(v.d from g for " + std::to_string(slice) +
                            "), octet_length(v.d) FROM (SELECT " + value + " AS d FROM " + query.table +
                            " WHERE " + query.key + " = " + std::to_string(id) +
                            " OFFSET 0) v CROSS JOIN LATERAL generate_series(1, octet_length(v.d), " +
                            std::to_string(slice) + ") g";
    std::string cursor;
    HRESULT hr = connection->OpenCursor(sql, cursor, IID_IRowset);
    if (FAILED(hr)) return hr;
    ComPtr<SliceStream> s(new SliceStream(connection, cursor, connection->Generation(), perFetch));
    hr = s->Start(length);
    if (FAILED(hr)) return hr;
    stream = ComPtr<ISequentialStream>(s.Get());
    return S_OK;
}

HRESULT Connection::CopyRowInPieces(BulkQueue& queue, const PieceRow& row, const IID& iid) {
    HRESULT hr = Sync();
    if (FAILED(hr)) return hr;
    hr = WriteQueue(queue, iid);  // the rows queued before it go first
    if (FAILED(hr)) return hr;
    if (!brokenBy_.empty())
        return Error(E_FAIL, iid,
                     u"The row was not written: an earlier statement failed (" + brokenBy_ + u").");
    PrepareLoad(queue.table, iid);
    const bool binary = row.kind == ColumnKind::Bytes;
    std::string head;
    if (binary) {
        AppendCopyBinaryHeader(head);
        PutInt(head, 3, 2);
        if (!AppendBinaryInteger(head, row.types[0], row.id) ||
            !AppendBinaryInteger(head, row.types[1], row.inUse))
            return Error(DB_E_NOTSUPPORTED, iid, u"The row's key columns cannot be written in binary form.");
        PutInt(head, row.length, 4);
    } else {
        head = std::to_string(row.id) + '\t' +
               (row.types[1] == 16 ? (row.inUse ? "t" : "f") : std::to_string(row.inUse)) + '\t';
    }
    const std::string sql = "COPY " + Identifier(queue.table) + " (" + Identifier(queue.columns[0]) + ", " +
                            Identifier(queue.columns[1]) + ", " + Identifier(queue.columns[2]) +
                            ") FROM STDIN" + (binary ? " (FORMAT binary)" : "");
    Settle();
    Result started(PQexec(conn_, sql.c_str()));
    if (!started || PQresultStatus(started.Get()) != PGRES_COPY_IN)
        return Fail(started.Get(), iid, E_FAIL,
                    FormatW(u"Rows for %ls could not be written", Widen(queue.table)));

    bool sent = PQputCopyData(conn_, head.data(), static_cast<int>(head.size())) == 1;
    // What the stream gives, a piece at a time.
    const std::size_t piece = std::max<std::size_t>(PieceBytes() / 2 * 2, 2);
    std::vector<unsigned char> block(piece + 4);
    std::u16string units;
    std::string text, out;
    std::size_t carried = 0;  // bytes of text kept for the next piece (an odd byte, half a pair)
    std::uint64_t total = 0, unitsDone = 0;
    HRESULT failed = S_OK;
    ComPtr<ErrorInfo> why;
    auto fail = [&](HRESULT h, std::u16string_view text) {
        failed = Error(h, IID_IRowsetChange, text);
        why = GetErrorInfo();
    };
    for (std::size_t at = 0; row.isUtf8 && sent && SUCCEEDED(failed); at += piece) {
        // Escapes are single bytes: a piece may end anywhere.
        const std::string_view part = row.utf8.substr(at, piece);
        out.clear();
        std::size_t position = 0;
        bool isNul = false;
        if (!AppendUtf8Text(out, part, true, position, isNul)) {
            std::size_t before = 0;
            if (!Utf8Utf16Length(row.utf8.substr(0, at), before))
                before = Utf8ToUtf16(row.utf8.substr(0, at)).size();
            fail(DB_E_ERRORSOCCURRED, UnstorableTextText(Widen(queue.columns[2]), isNul, before + position));
            break;
        }
        if (at + piece >= row.utf8.size()) out += '\n';
        sent = PQputCopyData(conn_, out.data(), static_cast<int>(out.size())) == 1;
        if (at + piece >= row.utf8.size()) break;
    }
    while (!row.isUtf8 && sent && SUCCEEDED(failed)) {
        std::size_t ask = piece;
        if (binary) ask = static_cast<std::size_t>(std::min<std::uint64_t>(piece, row.length - total + 1));
        std::uint32_t got = 0;
        const HRESULT read = row.datum->Read(block.data() + carried, static_cast<std::uint32_t>(ask), &got);
        if (FAILED(read)) {
            failed = read;
            why = GetErrorInfo();
            if (!why) fail(read, u"The Datum stream could not be read; the row was not inserted.");
            break;
        }
        total += got;
        const bool end = got < ask || read == S_FALSE;
        if (binary) {
            if (total > row.length) {
                fail(
                    DB_E_ERRORSOCCURRED,
                    FormatW(
                        u"The Datum stream gave more bytes than its length (%llu); the row was not inserted.",
                        static_cast<unsigned long long>(row.length)));
                break;
            }
            if (got)
                sent = PQputCopyData(conn_, reinterpret_cast<const char*>(block.data()),
                                     static_cast<int>(got)) == 1;
            if (end) break;
            continue;
        }
        std::size_t have = carried + got;
        std::size_t count = have / 2;
        if (end && have % 2) {
            fail(DB_E_ERRORSOCCURRED,
                 FormatW(u"The text for column %ls has an odd number of bytes. The row was not inserted.",
                         Widen(queue.columns[2])));
            break;
        }
        units.resize(count);
        if (count) std::memcpy(units.data(), block.data(), count * 2);
        if (!end && count && units[count - 1] >= 0xD800 && units[count - 1] < 0xDC00)
            --count;  // its pair follows
        out.clear();
        std::size_t position = 0;
        bool isNul = false;
        text.clear();
        tq::AppendUtf8(text, std::u16string_view(units.data(), count));
        if (!AppendUtf8Text(out, text, true, position, isNul)) {
            fail(DB_E_ERRORSOCCURRED,
                 UnstorableTextText(Widen(queue.columns[2]), isNul, unitsDone + position));
            break;
        }
        unitsDone += count;
        if (end) out += '\n';
        if (!out.empty()) sent = PQputCopyData(conn_, out.data(), static_cast<int>(out.size())) == 1;
        carried = have - count * 2;
        std::memmove(block.data(), block.data() + count * 2, carried);
        if (end) break;
    }
    if (SUCCEEDED(failed) && sent && binary) {
        if (total != row.length)
            fail(
                DB_E_ERRORSOCCURRED,
                FormatW(
                    u"The Datum stream gave %llu bytes where its length says %llu; the row was not inserted.",
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(row.length)));
        else {
            sent = PQputCopyData(conn_, kCopyBinaryTrailer.data(), 2) == 1;
        }
    }
    if (SUCCEEDED(failed) && sent && !binary && !row.isUtf8 && row.exact && total != row.length)
        fail(
            DB_E_ERRORSOCCURRED,
            FormatW(u"The Datum stream gave %llu bytes where its length says %llu; the row was not inserted.",
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(row.length)));
    // A failure of ours ends the COPY with an error: the server undoes it,
    // and the transaction it ran in cannot commit.
    const bool ours = FAILED(failed);
    sent = PQputCopyEnd(conn_, ours || !sent ? "the client could not send the row" : nullptr) == 1 && sent;
    Result end(PQgetResult(conn_));
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    if (ours) {
        if (brokenBy_.empty() && why) brokenBy_ = why->Description();
        SetErrorInfo(why);
        return failed;
    }
    if (!sent || !end || PQresultStatus(end.Get()) != PGRES_COMMAND_OK)
        return Fail(end.Get(), iid, E_FAIL,
                    FormatW(u"Rows for %ls could not be written", Widen(queue.table)));
    return S_OK;
}

}  // namespace tq::db::pq

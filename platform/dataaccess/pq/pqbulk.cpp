// Queued inserts, written with COPY.
//
// Rows for a table collect in COPY form (binary where the table's column
// types allow it, else text) and go to the server in one COPY per batch. Rows whose duplicates are to be
// skipped (attribute rows) go straight into their table under a savepoint. When that COPY meets a duplicate
// key, the rows whose key has the same text as an earlier row's of the batch are left out at once, and the
// rest is written again; where that still meets a duplicate (a key an earlier batch stored), it is written in
// halves, each under a savepoint of its own, down to the single rows that
// repeat a key. Every row is stored or left out just as inserting the rows one
// at a time would, the rows left out are kept for the caller's report in the
// order they were inserted, and the server is asked for nothing beyond
// inserting into the table (a staging table would need the right to create
// temporary tables, which a workspace's login may not have).
#include <algorithm>
#include <unordered_set>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/pq/pqbackend.h"

namespace tq::db::pq {

namespace {

// Bytes of COPY text a queue holds before it is written.
constexpr std::size_t kBatchBytes = 4u << 20;
// Room a queue keeps: a batch and the row that takes it past kBatchBytes,
// with the room the escapes may need. Growing a queue of megabytes row by
// row copied it into fresh pages again and again: a fifth of a restore's
// CPU.
constexpr std::size_t kQueueRoom = 2 * kBatchBytes;

// Bytes handed to libpq at a time.
constexpr std::size_t kSendBytes = 256u << 10;

// The SQLSTATE of a row whose key is already taken.
constexpr std::string_view kUniqueViolation = "23505";

// Where each line of COPY text starts, and where the last one ends.
std::vector<std::size_t> LineStarts(std::string_view data) {
    std::vector<std::size_t> lines;
    for (std::size_t at = 0; at < data.size();) {
        lines.push_back(at);
        const std::size_t end = data.find('\n', at);
        at = end == std::string_view::npos ? data.size() : end + 1;
    }
    lines.push_back(data.size());
    return lines;
}

// The texts of a COPY row's fields at columns (in order), as one text;
// false when one of them is NULL, which repeats no key.
bool KeyText(std::string_view line, bool binary, const std::vector<std::size_t>& columns, std::string& key) {
    key.clear();
    if (binary) {
        // A field's binary form is the value's only one (integers, text):
        // equal bytes are equal keys. Each goes with its length.
        thread_local std::vector<std::optional<std::string_view>> fields;
        if (!BinaryRowFields(line, fields)) return false;
        for (std::size_t c : columns) {
            if (c >= fields.size() || !fields[c]) return false;
            PutInt(key, fields[c]->size(), 4);
            key += *fields[c];
        }
        return true;
    }
    std::size_t column = 0, next = 0;
    for (std::size_t start = 0; next < columns.size() && start <= line.size(); ++column) {
        std::size_t end = line.find('\t', start);
        if (end == std::string_view::npos) end = line.size() - (line.ends_with('\n') ? 1 : 0);
        if (column == columns[next]) {
            const std::string_view field = line.substr(start, end - start);
            if (field == "\\N") return false;
            key += field;
            key += '\t';
            ++next;
        }
        start = end + 1;
    }
    return next == columns.size();
}

std::string JoinColumns(const std::vector<std::string>& columns, const char* prefix = "") {
    std::string out;
    for (const std::string& c : columns) {
        if (!out.empty()) out += ", ";
        out += prefix + Identifier(c);
    }
    return out;
}

}  // namespace

BulkQueue& Connection::Queue(const std::string& table, const std::vector<std::string>& columns,
                             bool skipDuplicates, bool binary) {
    for (auto& q : queues_)
        if (q->table == table && q->columns == columns && q->skipDuplicates == skipDuplicates &&
            q->binary == binary)
            return *q;
    auto q = std::make_unique<BulkQueue>();
    q->table = table;
    q->columns = columns;
    q->skipDuplicates = skipDuplicates;
    q->binary = binary;
    q->data.reserve(kQueueRoom);
    queues_.push_back(std::move(q));
    return *queues_.back();
}

HRESULT Connection::QueueWritten(BulkQueue& queue, const IID& iid) {
    if (queue.data.size() < kBatchBytes) return S_OK;
    HRESULT hr = Sync();
    if (FAILED(hr)) return hr;
    Settle();
    // The server takes this batch while the next one is made.
    batch_.table = queue.table;
    batch_.columns = queue.columns;
    batch_.skipDuplicates = queue.skipDuplicates;
    batch_.binary = queue.binary;
    batch_.rows = queue.rows;
    batch_.data.swap(queue.data);
    queue.data.clear();
    if (queue.data.capacity() < kQueueRoom) queue.data.reserve(kQueueRoom);
    queue.rows = 0;
    writer_ = std::thread([this, iid] {
        written_ = WriteQueue(batch_, iid);
        if (FAILED(written_)) writeError_ = GetErrorInfo();
    });
    return S_OK;
}

HRESULT Connection::Sync() {
    if (!writer_.joinable() || writer_.get_id() == std::this_thread::get_id()) return S_OK;
    writer_.join();
    const HRESULT hr = written_;
    written_ = S_OK;
    if (FAILED(hr)) SetErrorInfo(std::move(writeError_));
    writeError_ = nullptr;
    return hr;
}

HRESULT Connection::FlushQueues(const IID& iid) {
    const HRESULT hr = Sync();
    if (FAILED(hr)) return hr;
    for (auto& q : queues_) {
        const HRESULT hr = WriteQueue(*q, iid);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

std::vector<AttributeRow> Connection::TakeSkipped() {
    std::vector<AttributeRow> out;
    out.swap(skipped_);
    return out;
}

HRESULT Connection::WriteQueue(BulkQueue& queue, const IID& iid) {
    if (queue.rows == 0) return S_OK;
    if (!brokenBy_.empty()) {
        queue.data.clear();
        queue.rows = 0;
        return Error(E_FAIL, iid,
                     u"Queued rows were not written: an earlier statement failed (" + brokenBy_ + u").");
    }
    PrepareLoad(queue.table, iid);
    HRESULT hr = S_OK;
    if (!queue.skipDuplicates) {
        hr = Copy(queue, queue.data, iid);
    } else {
        bool duplicate = false;
        hr = CopyGuarded(queue, queue.data, duplicate, iid);
        if (duplicate) {
            GetErrorInfo();
            hr = CopyAroundDuplicates(queue, iid);
        }
    }
    queue.data.clear();
    if (queue.data.capacity() > kQueueRoom) queue.data.shrink_to_fit();
    queue.rows = 0;
    return hr;
}

HRESULT Connection::Copy(const BulkQueue& queue, std::string_view data, const IID& iid, bool* duplicate) {
    const std::string sql = "COPY " + Identifier(queue.table) + " (" + JoinColumns(queue.columns) +
                            ") FROM STDIN" + (queue.binary ? " (FORMAT binary)" : "");
    Settle();
    Result r(PQexec(conn_, sql.c_str()));
    if (!r || PQresultStatus(r.Get()) != PGRES_COPY_IN)
        return Fail(r.Get(), iid, E_FAIL, FormatW(u"Rows for %ls could not be written", Widen(queue.table)));
    bool sent = true;
    if (queue.binary) {
        std::string header;
        AppendCopyBinaryHeader(header);
        sent = PQputCopyData(conn_, header.data(), static_cast<int>(header.size())) == 1;
    }
    // In parts that stay in the cache: libpq copies what it is given into
    // its own buffer, which a whole batch would grow to the batch's size.
    for (std::size_t at = 0; sent && at < data.size(); at += kSendBytes) {
        const std::size_t part = std::min(kSendBytes, data.size() - at);
        sent = PQputCopyData(conn_, data.data() + at, static_cast<int>(part)) == 1;
    }
    if (queue.binary)
        sent = sent && PQputCopyData(conn_, kCopyBinaryTrailer.data(),
                                     static_cast<int>(kCopyBinaryTrailer.size())) == 1;
    sent = PQputCopyEnd(conn_, sent ? nullptr : "the client could not send the rows") == 1 && sent;
    Result end(PQgetResult(conn_));
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    if (!sent || !end || PQresultStatus(end.Get()) != PGRES_COMMAND_OK) {
        const char* state = end ? PQresultErrorField(end.Get(), PG_DIAG_SQLSTATE) : nullptr;
        if (duplicate) *duplicate = sent && state && std::string_view(state) == kUniqueViolation;
        return Fail(end.Get(), iid, E_FAIL,
                    FormatW(u"Rows for %ls could not be written", Widen(queue.table)));
    }
    return S_OK;
}

HRESULT Connection::CopyGuarded(const BulkQueue& queue, std::string_view data, bool& duplicate,
                                const IID& iid) {
    duplicate = false;
    HRESULT hr = Run("SAVEPOINT tq_bulk", iid);
    if (FAILED(hr)) return hr;
    guarded_ = true;
    hr = Copy(queue, data, iid, &duplicate);
    guarded_ = false;
    if (SUCCEEDED(hr)) return Run("RELEASE SAVEPOINT tq_bulk", iid);
    ComPtr<ErrorInfo> info = GetErrorInfo();
    if (duplicate) {
        // Undone, and the transaction goes on as before this COPY.
        const HRESULT undone = Run("ROLLBACK TO SAVEPOINT tq_bulk; RELEASE SAVEPOINT tq_bulk", iid);
        if (FAILED(undone)) {
            duplicate = false;
            return undone;
        }
    } else if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_INERROR) {
        // The failure stands; the transaction cannot commit.
        if (brokenBy_.empty() && info) brokenBy_ = info->Description();
    }
    SetErrorInfo(info);
    return hr;
}

HRESULT Connection::CopyAroundDuplicates(BulkQueue& queue, const IID& iid) {
    const std::string_view data(queue.data);
    const std::vector<std::size_t> lines = queue.binary ? BinaryRowStarts(data) : LineStarts(data);
    const std::size_t rows = lines.size() - 1;
    const auto line = [&](std::size_t row) { return data.substr(lines[row], lines[row + 1] - lines[row]); };

    // A row whose key has the same text as an earlier row's of the batch is
    // left out without asking the server, where every unique index of the
    // table has the same columns: one at a time, it would meet either that
    // row or the stored row that row met.
    std::vector<bool> leftOut(rows, false);
    std::vector<std::size_t> keyColumns;
    HRESULT hr = KeyColumns(queue, keyColumns, iid);
    if (FAILED(hr)) return hr;
    if (!keyColumns.empty()) {
        std::unordered_set<std::string> keys;
        std::string key;
        for (std::size_t r = 0; r < rows; ++r)
            if (KeyText(line(r), queue.binary, keyColumns, key) && !keys.insert(key).second)
                leftOut[r] = true;
    }
    std::string rest;
    std::vector<std::size_t> restLines, restRows;
    for (std::size_t r = 0; r < rows; ++r) {
        if (leftOut[r]) continue;
        restLines.push_back(rest.size());
        restRows.push_back(r);
        rest += line(r);
    }
    restLines.push_back(rest.size());

    // What is left is written whole where it can be, else in parts. The
    // batch as it was is known to meet a duplicate.
    bool meetsDuplicate = !restRows.empty();
    if (!restRows.empty() && restRows.size() < rows) {
        hr = CopyGuarded(queue, rest, meetsDuplicate, iid);
        if (FAILED(hr) && !meetsDuplicate) return hr;
        GetErrorInfo();
    }
    std::vector<std::size_t> found;
    if (meetsDuplicate) {
        hr = CopyPartAroundDuplicates(queue, rest, restLines, 0, restRows.size(), true, found, iid);
        if (FAILED(hr)) return hr;
    }
    for (std::size_t at : found) leftOut[restRows[at]] = true;
    for (std::size_t r = 0; r < rows; ++r)
        if (leftOut[r])
            skipped_.push_back(queue.binary ? AttributeRowFromBinaryCopy(line(r))
                                            : AttributeRowFromCopy(line(r)));
    return S_OK;
}

HRESULT Connection::KeyColumns(const BulkQueue& queue, std::vector<std::size_t>& positions, const IID& iid) {
    positions.clear();
    const TableShape* shape = nullptr;
    const HRESULT hr = Shape(queue.table, shape, iid);
    if (FAILED(hr)) return hr;
    std::vector<std::size_t> first;
    for (const std::vector<std::string>& key : shape->uniqueKeys) {
        std::vector<std::size_t> columns;
        for (std::string name : key) {
            if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
            const auto c =
                std::find_if(queue.columns.begin(), queue.columns.end(),
                             [&](const std::string& column) { return Lower(column) == Lower(name); });
            if (c == queue.columns.end()) return S_OK;
            columns.push_back(static_cast<std::size_t>(c - queue.columns.begin()));
        }
        std::sort(columns.begin(), columns.end());
        columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
        if (first.empty())
            first = std::move(columns);
        else if (columns != first)
            return S_OK;
    }
    positions = std::move(first);
    return S_OK;
}

HRESULT Connection::CopyPartAroundDuplicates(const BulkQueue& queue, std::string_view data,
                                             const std::vector<std::size_t>& lines, std::size_t first,
                                             std::size_t last, bool meetsDuplicate,
                                             std::vector<std::size_t>& found, const IID& iid) {
    const std::string_view part = data.substr(lines[first], lines[last] - lines[first]);
    if (!meetsDuplicate) {
        const HRESULT hr = CopyGuarded(queue, part, meetsDuplicate, iid);
        if (!meetsDuplicate) return hr;
        GetErrorInfo();
    }
    if (last - first == 1) {
        // A row that repeats a key on its own: left out, as one-at-a-time
        // inserts would leave it.
        found.push_back(first);
        return S_OK;
    }
    const std::size_t middle = first + (last - first) / 2;
    const std::size_t foundBefore = found.size();
    const HRESULT hr = CopyPartAroundDuplicates(queue, data, lines, first, middle, false, found, iid);
    if (FAILED(hr)) return hr;
    // When the first half went in whole, the duplicate is in the second half.
    return CopyPartAroundDuplicates(queue, data, lines, middle, last, found.size() == foundBefore, found,
                                    iid);
}

}  // namespace tq::db::pq

// Reads streamed with COPY ... TO STDOUT (FORMAT binary) on reader
// connections that join the snapshot of the read-only transaction.
//
// A cursor is read batch by batch: the server stops after each batch until
// the next one is asked for, and while the connection waits for one batch
// it cannot serve another read. A COPY streams the rows as fast as the
// client takes them; on a connection of its own, which imports the snapshot
// the transaction exported, it reads exactly the rows the transaction sees,
// and the transaction's connection stays free for the reads beside it.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/pq/pqbackend.h"

namespace tq::db::pq {

namespace {

// The start of a binary COPY's data: the signature, flags and the length of
// a header extension.
constexpr char kSignature[] = "PGCOPY\n\377\r\n";
constexpr std::size_t kSignatureBytes = 11;  // with its NUL
constexpr std::size_t kHeaderBytes = kSignatureBytes + 8;

std::int32_t Int32At(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<std::int32_t>(ntohl(v));
}

std::int16_t Int16At(const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return static_cast<std::int16_t>(ntohs(v));
}

// A snapshot's name as the server gives it (hexadecimal digits and dashes);
// anything else is not put into a statement.
bool PlainSnapshotName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '-'))
            return false;
    return true;
}

}  // namespace

CopyRow::~CopyRow() {
    if (data) PQfreemem(data);
}

HRESULT Connection::ExportSnapshot() {
    snapshot_.clear();
    noReaders_ = true;
    // Exporting cannot fail in a way that harms the transaction on a server
    // that has the function; on one that has not, the transaction is begun
    // again without it. The readers look names up as this connection does.
    Result r;
    if (SUCCEEDED(Run("SELECT pg_export_snapshot(), pg_catalog.current_setting('search_path')",
                      IID_ITransactionLocal, &r)) &&
        PQntuples(r.Get()) == 1) {
        snapshot_ = PQgetvalue(r.Get(), 0, 0);
        searchPath_ = PQgetvalue(r.Get(), 0, 1);
        noReaders_ = !PlainSnapshotName(snapshot_);
        return S_OK;
    }
    GetErrorInfo();
    Run("ROLLBACK", IID_ITransactionLocal);
    GetErrorInfo();
    return Run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", IID_ITransactionLocal);
}

HRESULT Connection::OpenCopyStream(const std::string& query, std::unique_ptr<CopyStream>& stream,
                                   bool readAhead, bool indexOrder) {
    stream.reset();
    if (!conn_ || !inTransaction_ || !readOnly_ || noReaders_ || !brokenBy_.empty() || interrupted_)
        return S_FALSE;
    const HRESULT hr = Sync();
    if (FAILED(hr)) return hr;
    std::unique_ptr<ReadAhead> ahead;
    if (readAhead) {
        std::string failure;
        if (!(ahead = ReadAhead::Make(failure))) return S_FALSE;
    }
    PGconn* reader = nullptr;
    if (!readers_.empty()) {
        reader = readers_.back();
        readers_.pop_back();
    } else if (!(reader = NewReader())) {
        noReaders_ = true;  // the server does not take more connections, or not this way
        return S_FALSE;
    }
    // Whatever goes wrong from here (a query the server refuses) is left to
    // the cursor, on the transaction's connection, to report as it would.
    Result described;
    Result prepared(PQprepare(reader, "", query.c_str(), 0, nullptr));
    if (prepared && PQresultStatus(prepared.Get()) == PGRES_COMMAND_OK)
        described = Result(PQdescribePrepared(reader, ""));
    if (described && PQresultStatus(described.Get()) == PGRES_COMMAND_OK &&
        PQsendQuery(reader,
                    (indexOrder ? "SET enable_sort = off; SET enable_incremental_sort = off; COPY (" + query +
                                      ") TO STDOUT (FORMAT binary); RESET enable_sort; RESET "
                                      "enable_incremental_sort"
                                : "COPY (" + query + ") TO STDOUT (FORMAT binary)")
                        .c_str())) {
        if (ahead) {
            // The thread waits for the COPY to begin: a query that sorts
            // sends nothing until it has sorted.
            ahead->Begin(reader);
            stream.reset(new CopyStream(*this, reader, std::move(described)));
            stream->ahead_ = std::move(ahead);
            return S_OK;
        }
        Result started(PQgetResult(reader));
        while (started && PQresultStatus(started.Get()) == PGRES_COMMAND_OK)
            started = Result(PQgetResult(reader));
        if (started && PQresultStatus(started.Get()) == PGRES_COPY_OUT) {
            stream.reset(new CopyStream(*this, reader, std::move(described)));
            return S_OK;
        }
    }
    Finish(reader);
    return S_FALSE;
}

void Connection::ReturnReader(PGconn* reader, std::uint64_t generation) {
    if (conn_ && generation == generation_ && inTransaction_ &&
        PQtransactionStatus(reader) == PQTRANS_INTRANS)
        readers_.push_back(reader);
    else
        Finish(reader);
}

void Connection::ReaderFailed() {
    noReaders_ = true;
    CloseReaders();
}

CopyStream::~CopyStream() {
    ahead_.reset();  // its thread is done with the connection
    if (ended_)
        owner_.ReturnReader(reader_, generation_);
    else
        owner_.Finish(reader_);  // the server ends a COPY that its reader left
}

HRESULT CopyStream::Broken(std::u16string_view what) {
    ahead_.reset();  // the connection is this thread's alone from here
    const std::u16string cause = OneLine(Widen(PQerrorMessage(reader_)));
    std::u16string text(what);
    if (!cause.empty()) text += u" " + cause;
    if (PQstatus(reader_) == CONNECTION_BAD) text += u" The connection to the server was lost.";
    owner_.ReaderFailed();
    return owner_.Error(E_FAIL, IID_IRowset, text);
}

HRESULT CopyStream::Ended(Result done) {
    if (!done) return Broken(u"Reading rows from the server failed.");
    if (PQresultStatus(done.Get()) != PGRES_COMMAND_OK) {
        owner_.ReaderFailed();
        return owner_.Fail(done.Get(), IID_IRowset, E_FAIL);
    }
    ended_ = true;
    return S_OK;
}

HRESULT CopyStream::Parse(const char* data, int size, CopyRow& row) {
    const char* p = data;
    std::size_t left = static_cast<std::size_t>(size);
    if (header_) {
        if (left < kHeaderBytes || std::memcmp(p, kSignature, kSignatureBytes) != 0)
            return Broken(u"The server's COPY data does not start as binary COPY data does.");
        const std::int32_t extension = Int32At(p + kSignatureBytes + 4);
        if (extension < 0 || static_cast<std::size_t>(extension) > left - kHeaderBytes)
            return Broken(u"The server's COPY data has a header longer than its message.");
        p += kHeaderBytes + static_cast<std::size_t>(extension);
        left -= kHeaderBytes + static_cast<std::size_t>(extension);
        header_ = false;
    }
    if (left < 2) return Broken(u"The server's COPY data has a row without its field count.");
    const std::int16_t count = Int16At(p);
    p += 2;
    left -= 2;
    Fields& f = row.fields;
    f.count = 0;
    if (count < 0) return S_FALSE;  // the end of the rows
    if (count != PQnfields(described_.Get()))
        return Broken(u"The server's COPY data has a row with another number of fields than the query.");
    for (int c = 0; c < count; ++c) {
        if (left < 4) return Broken(u"The server's COPY data has a field cut short.");
        const std::int32_t length = Int32At(p);
        p += 4;
        left -= 4;
        if (length < -1 || (length > 0 && static_cast<std::size_t>(length) > left))
            return Broken(u"The server's COPY data has a field cut short.");
        if (c < Fields::kMax) {
            f.type[c] = PQftype(described_.Get(), c);
            f.value[c] = length < 0 ? "" : p;
            f.length[c] = length;
            f.count = c + 1;
        }
        if (length > 0) {
            p += length;
            left -= static_cast<std::size_t>(length);
        }
    }
    return S_OK;
}

HRESULT CopyStream::Next(std::shared_ptr<CopyRow>& row) {
    // The caller's last row is used again when nothing else holds it.
    std::shared_ptr<CopyRow> spare;
    if (row && row.use_count() == 1) {
        spare = std::move(row);
        PQfreemem(spare->data);
        spare->data = nullptr;
    }
    row.reset();
    if (ended_) return S_OK;
    if (generation_ != owner_.Generation())
        return owner_.Error(E_UNEXPECTED, IID_IRowset,
                            u"The rowset's cursor was closed when its transaction ended.");
    while (true) {
        std::shared_ptr<CopyRow> next = spare ? std::move(spare) : std::make_shared<CopyRow>();
        if (ahead_) {
            const int size = ahead_->Next(next->held);
            if (size == -1) {
                ended_ = true;
                return S_OK;
            }
            if (size == -2) {
                const std::string failure = ahead_->Failure();
                if (!failure.empty()) {
                    owner_.ReaderFailed();
                    return owner_.Error(E_FAIL, IID_IRowset, Widen(failure));
                }
                if (ahead_->ConnectionFailed() || !ahead_->Final())
                    return Broken(u"Reading rows from the server failed.");
                owner_.ReaderFailed();
                return owner_.Fail(ahead_->Final(), IID_IRowset, E_FAIL);
            }
            const HRESULT hr = Parse(next->held.data(), size, *next);
            if (FAILED(hr)) return hr;
            if (hr == S_OK) {
                row = std::move(next);
                return S_OK;
            }
            continue;
        }
        const int size = PQgetCopyData(reader_, &next->data, 0);
        if (size == -2) return Broken(u"Reading rows from the server failed.");
        if (size == -1) {
            // The server has sent everything: how the statement ended.
            Result done(PQgetResult(reader_));
            while (PGresult* more = PQgetResult(reader_)) PQclear(more);
            return Ended(std::move(done));
        }
        const HRESULT hr = Parse(next->data, size, *next);
        if (FAILED(hr)) return hr;
        if (hr == S_OK) {
            row = std::move(next);
            return S_OK;
        }
    }
}

}  // namespace tq::db::pq

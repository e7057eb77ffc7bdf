// Queued inserts, written with COPY.
//
// Rows for a table collect in COPY text form and go to the server in one COPY
// per batch. Rows whose duplicates are to be skipped (attribute rows) go
// straight into their table under a savepoint; when that COPY meets a
// duplicate key, the batch is copied into a staging table instead, the rows
// that repeat the key of an earlier row or of a stored row are taken out and
// kept for the caller's report, and the rest moves across in the order it was
// inserted.
#include <algorithm>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/pq/pqbackend.h"

namespace tq::db::pq {

namespace {

// Bytes of COPY text a queue holds before it is written.
constexpr std::size_t kBatchBytes = 4u << 20;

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
                             bool skipDuplicates) {
    for (auto& q : queues_)
        if (q->table == table && q->columns == columns && q->skipDuplicates == skipDuplicates) return *q;
    auto q = std::make_unique<BulkQueue>();
    q->table = table;
    q->columns = columns;
    q->skipDuplicates = skipDuplicates;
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
    batch_.stage = queue.stage;
    batch_.rows = queue.rows;
    batch_.data.swap(queue.data);
    queue.data.clear();
    queue.rows = 0;
    writing_ = &queue;
    writer_ = std::thread([this, iid] {
        written_ = WriteQueue(batch_, iid);
        if (FAILED(written_)) writeError_ = GetErrorInfo();
    });
    return S_OK;
}

HRESULT Connection::Sync() {
    if (!writer_.joinable() || writer_.get_id() == std::this_thread::get_id()) return S_OK;
    writer_.join();
    if (writing_) writing_->stage = batch_.stage;
    writing_ = nullptr;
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
        hr = Copy(Identifier(queue.table), queue, iid);
    } else {
        hr = Run("SAVEPOINT tq_bulk", iid);
        if (SUCCEEDED(hr)) {
            guarded_ = true;
            hr = Copy(Identifier(queue.table), queue, iid);
            guarded_ = false;
            if (SUCCEEDED(hr)) {
                hr = Run("RELEASE SAVEPOINT tq_bulk", iid);
            } else if (hr == DB_E_INTEGRITYVIOLATION) {
                GetErrorInfo();
                hr = Run("ROLLBACK TO SAVEPOINT tq_bulk; RELEASE SAVEPOINT tq_bulk", iid);
                if (SUCCEEDED(hr)) hr = WriteThroughStage(queue, iid);
            } else if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_INERROR) {
                // The failure stands; the transaction cannot commit.
                ComPtr<ErrorInfo> info = GetErrorInfo();
                if (brokenBy_.empty() && info) brokenBy_ = info->Description();
                SetErrorInfo(info);
            }
        }
    }
    queue.data.clear();
    if (queue.data.capacity() > 2 * kBatchBytes) queue.data.shrink_to_fit();
    queue.rows = 0;
    return hr;
}

HRESULT Connection::Copy(const std::string& target, const BulkQueue& queue, const IID& iid) {
    const std::string sql = "COPY " + target + " (" + JoinColumns(queue.columns) + ") FROM STDIN";
    Settle();
    Result r(PQexec(conn_, sql.c_str()));
    if (!r || PQresultStatus(r.Get()) != PGRES_COPY_IN)
        return Fail(r.Get(), iid, E_FAIL, FormatW(u"Rows for %ls could not be written", Widen(queue.table)));
    bool sent = PQputCopyData(conn_, queue.data.data(), static_cast<int>(queue.data.size())) == 1;
    sent = PQputCopyEnd(conn_, sent ? nullptr : "the client could not send the rows") == 1 && sent;
    Result end(PQgetResult(conn_));
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    if (!sent || !end || PQresultStatus(end.Get()) != PGRES_COMMAND_OK)
        return Fail(end.Get(), iid, E_FAIL,
                    FormatW(u"Rows for %ls could not be written", Widen(queue.table)));
    return S_OK;
}

HRESULT Connection::WriteThroughStage(BulkQueue& queue, const IID& iid) {
    const TableShape* shape = nullptr;
    HRESULT hr = Shape(queue.table, shape, iid);
    if (FAILED(hr)) return hr;
    const std::string table = Identifier(queue.table);
    const std::string columns = JoinColumns(queue.columns);
    if (queue.stage.empty()) {
        const std::string stage = "tq_stage_" + std::to_string(++stageCounter_);
        hr = Run("CREATE TEMP TABLE " + stage + " ON COMMIT DROP AS SELECT " + columns + " FROM " + table +
                     " WITH NO DATA; ALTER TABLE " + stage +
                     " ADD COLUMN tq_seq bigint GENERATED ALWAYS AS IDENTITY",
                 iid);
        if (FAILED(hr)) return hr;
        queue.stage = stage;
    }
    hr = Copy(queue.stage, queue, iid);
    if (FAILED(hr)) return hr;

    // A row is left out when an earlier row of the batch, or a stored row,
    // has its key, for any unique index of the table.
    std::string condition;
    for (const std::vector<std::string>& key : shape->uniqueKeys) {
        std::string list, match;
        for (const std::string& c : key) {
            if (!list.empty()) {
                list += ", ";
                match += " AND ";
            }
            list += c;
            match += "t." + c + " = s." + c;
        }
        if (!condition.empty()) condition += " OR ";
        condition += "s.tq_seq IN (SELECT tq_seq FROM (SELECT tq_seq, row_number() OVER (PARTITION BY " +
                     list + " ORDER BY tq_seq) AS tq_n FROM " + queue.stage +
                     ") d WHERE d.tq_n > 1) OR EXISTS (SELECT 1 FROM " + table + " t WHERE " + match + ")";
    }
    if (condition.empty())
        return Error(
            E_FAIL, iid,
            FormatW(u"A duplicate key was reported for %ls, which has no unique index.", Widen(queue.table)));
    Result left;
    hr = Run("DELETE FROM " + queue.stage + " s WHERE " + condition + " RETURNING s.tq_seq, " +
                 JoinColumns(queue.columns, "s."),
             iid, &left, 1);
    if (FAILED(hr)) return hr;
    std::vector<std::pair<std::int64_t, AttributeRow>> rows;
    for (int i = 0; i < PQntuples(left.Get()); ++i) {
        std::int64_t seq = 0;
        ReadInteger(left.Get(), i, 0, seq);
        AttributeRow row;
        std::int32_t* numbers[] = {&row.AttributeID, &row.OID, nullptr, &row.CaseID, nullptr, nullptr};
        std::u16string* texts[] = {nullptr, nullptr, &row.Attribute, nullptr, &row.DatumA, &row.DatumB};
        for (int c = 0; c < 6 && c + 1 < PQnfields(left.Get()); ++c) {
            if (numbers[c]) {
                std::int64_t v = 0;
                ReadInteger(left.Get(), i, c + 1, v);
                *numbers[c] = static_cast<std::int32_t>(v);
            } else if (!PQgetisnull(left.Get(), i, c + 1)) {
                AppendUtf16(*texts[c], PQgetvalue(left.Get(), i, c + 1),
                            static_cast<std::size_t>(PQgetlength(left.Get(), i, c + 1)));
            }
        }
        rows.emplace_back(seq, std::move(row));
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [seq, row] : rows) skipped_.push_back(std::move(row));
    return Run("INSERT INTO " + table + " (" + columns + ") SELECT " + columns + " FROM " + queue.stage +
                   " ORDER BY tq_seq; TRUNCATE " + queue.stage,
               iid);
}

}  // namespace tq::db::pq

// The PostgreSQL backend over libpq: the connection that the data source, its
// sessions and their rowsets share, its transactions, the queued bulk inserts
// (COPY), and how server errors become provider error records.
//
// Reads go through cursors fetched in batches (binary results), so memory
// stays bounded and other statements can run between two batches. Inserts
// through an insert rowset are queued per table and written with COPY when
// the queue is large, or before anything else reads or writes.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dataaccess/dataaccess.h"
#include "platform/dataaccess/pq/pqparams.h"

namespace tq::db::pq {

// The result of PQexec and friends, freed on scope exit.
class Result {
  public:
    Result() = default;
    explicit Result(PGresult* r) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    Result& operator=(Result&& o) noexcept {
        if (this != &o) {
            PQclear(r_);
            r_ = o.r_;
            o.r_ = nullptr;
        }
        return *this;
    }
    PGresult* Get() const { return r_; }
    explicit operator bool() const { return r_ != nullptr; }

  private:
    PGresult* r_ = nullptr;
};

// Text of the column types the backend reads and writes.
enum class ColumnKind { Integer, Boolean, Text, Bytes, Other };
ColumnKind KindOfType(Oid type);

// A table's columns as the server has them, by lower-case name.
struct TableShape {
    std::map<std::string, Oid> types;
    // Column lists of the unique indexes, each as written in SQL.
    std::vector<std::vector<std::string>> uniqueKeys;
};

// Rows queued for one table, in COPY form.
struct BulkQueue {
    std::string table;  // as written in SQL
    std::vector<std::string> columns;
    bool skipDuplicates = false;  // attribute rows: a duplicate is left out and reported
    // Rows in COPY's binary form (without its header and trailer): each
    // field's length before its bytes, so the server neither scans the rows
    // for line ends nor takes escapes out, and bytes are not sent as hex.
    // Else COPY text lines.
    bool binary = false;
    std::string data;
    std::size_t rows = 0;
};

// A row of a datum table (key, InUse, Datum) whose Datum comes from a
// stream and goes to the server in pieces (Connection::CopyRowInPieces).
struct PieceRow {
    std::int64_t id = 0;
    std::int64_t inUse = 0;
    Oid types[3] = {};  // of the three columns
    ColumnKind kind = ColumnKind::Bytes;
    ISequentialStream* datum = nullptr;
    std::uint64_t length = 0;  // bytes; exact for bytes
    bool exact = true;
    // Text given as UTF-8 (well-formed) in place of a stream.
    bool isUtf8 = false;
    std::string_view utf8;
};

// The fields of one row as the rowsets decode them, from a result or from
// a COPY stream: views that stay valid as long as what they came from.
struct Fields {
    static constexpr int kMax = 16;  // the rows read use six at most
    int count = 0;                   // kept, at most kMax
    Oid type[kMax] = {};
    const char* value[kMax] = {};
    int length[kMax] = {};  // -1: NULL
    bool IsNull(int c) const { return c >= count || length[c] < 0; }
};

// A query read with COPY (...) TO STDOUT (FORMAT binary) on a connection of
// its own, which shares the snapshot of the read-only transaction that
// opened it (pqcopyread.cpp). The server sends the rows without waiting to
// be asked for each batch, and the transaction's own connection stays free
// for the reads that go on beside it.
class CopyStream;
// One row of a COPY stream, holding the bytes its fields point into.
struct CopyRow {
    CopyRow() = default;
    CopyRow(const CopyRow&) = delete;
    CopyRow& operator=(const CopyRow&) = delete;
    ~CopyRow();
    char* data = nullptr;
    std::string held;  // the bytes of a row read ahead (data is null then)
    Fields fields;
};

// A COPY stream's messages taken off its connection by a thread of its own
// as fast as the server sends them, and kept in a file without a name until
// the stream's reader asks for them (pqreadahead.cpp): the server is not
// held up by the reader, and the client's memory does not grow with what it
// reads ahead.
class ReadAhead {
  public:
    // Its temporary file; null, and failure says why, when none can be made.
    static std::unique_ptr<ReadAhead> Make(std::string& failure);
    // Starts draining reader, to which a COPY has just been sent.
    void Begin(PGconn* reader);
    // Cancels the statement while the thread still reads, and waits for it.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next message into out, and its size; -1 after the last message of
    // a COPY that ended well; -2 when it did not. At -1 and -2 the thread has
    // ended, and the connection is the caller's again.
    int Next(std::string& out);
    // How the COPY ended, after Next gave -1 or -2: the server's result, if
    // it sent one; whether the connection failed; the temporary file's own
    // failure, if it had one (empty otherwise).
    const PGresult* Final() const { return final_.Get(); }
    bool ConnectionFailed() const { return outcome_ == Outcome::ReadFailed; }
    std::string Failure() const;

  private:
    enum class Outcome { Ended, ServerFailed, ReadFailed, SpillFailed };
    explicit ReadAhead(int fd);
    void Drain();  // the thread
    // Reads the file until wanted bytes are in the buffer; false at its end.
    bool Fill(std::size_t wanted);

    PGconn* reader_ = nullptr;
    int fd_;
    PGcancel* cancel_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    // Under mutex_ until the thread has ended.
    std::uint64_t published_ = 0;  // bytes of the file the reader may take
    bool done_ = false;
    Outcome outcome_ = Outcome::Ended;
    std::string message_;
    Result final_;
    // The reader's.
    std::string buffer_;
    std::size_t at_ = 0;
    std::uint64_t offset_ = 0;  // of the file, just past the buffer
    bool readFailed_ = false;
};

class Connection {
  public:
    explicit Connection(ConnectParams params);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    HRESULT Connect();
    bool Connected() const { return conn_ != nullptr; }
    PGconn* Conn() const { return conn_; }

    // Asks the server to cancel what the connection and each of its readers
    // runs; any thread may call it.
    void Interrupt();
    // Ends a reader connection (or the connection itself): it is no longer
    // interrupted.
    void Finish(PGconn* conn);

    const std::u16string& DbmsVersion() const { return version_; }
    const std::u16string& DataSourceName() const { return databaseName_; }  // the database
    std::u16string DbmsName() const { return u"PostgreSQL"; }

    // A record of the backend's own, masked.
    HRESULT Error(HRESULT hr, const IID& iid, std::u16string_view description) const;
    // Records from a failed result (or the connection's message when there
    // is none); notes a transaction the failure ended.
    HRESULT Fail(const PGresult* result, const IID& iid, HRESULT fallback, std::u16string_view context = {});
    std::u16string Mask(std::u16string_view text) const;

    // Runs SQL of the backend's own and checks the result status; queued
    // inserts are not written first.
    HRESULT Run(const std::string& sql, const IID& iid, Result* out = nullptr, int resultFormat = 0);
    // With text parameters $1...; a null pointer is NULL.
    HRESULT RunParams(const std::string& sql, const std::vector<const char*>& params, const IID& iid,
                      Result* out, int resultFormat);
    // Runs a statement of the engine: queued inserts are written first; inside
    // a transaction it runs under a savepoint, so its failure leaves the
    // transaction usable as on other DBMSs.
    HRESULT ExecuteStatement(const std::string& sql, const IID& iid, Result* out = nullptr,
                             int resultFormat = 0, const std::vector<const char*>* params = nullptr);

    // A query sent ahead (the next batch of a cursor) whose result is read
    // later: the server works on it while the caller handles the batch in
    // hand. Anything else that talks to the server first waits for it and
    // leaves its result in the slot.
    using Slot = std::shared_ptr<Result>;
    bool SendAhead(const std::string& sql, const Slot& slot);
    // Waits for the query sent ahead, if any; true when one was.
    bool Settle();
    bool InFlight(const Slot& slot) const { return ahead_ && ahead_ == slot; }

    // Transactions.
    HRESULT Begin(bool readOnly);
    HRESULT End(bool commit);
    bool InTransaction() const { return inTransaction_; }

    // Cursors live in a transaction: outside the engine's own, the first
    // cursor opens one of the backend's, which the last one to close ends.
    // Generation() changes whenever a transaction ends, and every cursor
    // with it.
    HRESULT OpenCursor(const std::string& query, std::string& name, const IID& iid);
    void CloseCursor(const std::string& name, std::uint64_t generation);
    std::uint64_t Generation() const { return generation_; }

    // A read-only query streamed on a reader connection (CopyStream), when
    // this connection is in a read-only transaction and a reader can join
    // its snapshot; S_FALSE (and no stream) when that cannot be had, and
    // the caller reads through a cursor instead.
    // With readAhead, the stream's rows are taken off the reader as the
    // server sends them, on a thread of their own (ReadAhead), and kept until
    // Next asks for them; S_FALSE also when no temporary file can be had.
    // With indexOrder the server does not sort (an index gives the order).
    HRESULT OpenCopyStream(const std::string& query, std::unique_ptr<CopyStream>& stream,
                           bool readAhead = false, bool indexOrder = false);
    // Whether OpenCopyStream may give a stream now.
    bool Streams() const {
        return conn_ && inTransaction_ && readOnly_ && !noReaders_ && brokenBy_.empty() && !interrupted_;
    }
    // A reader whose stream ended cleanly, for the next stream of the same
    // transaction.
    void ReturnReader(PGconn* reader, std::uint64_t generation);
    // A reader's stream failed (its connection ended, the server refused
    // the rest): no reader is made again in this transaction, so the reads
    // that follow use the transaction's own connection instead of logging in
    // anew for each of them.
    void ReaderFailed();

    // The columns and unique keys of a table, asked once per connection.
    HRESULT Shape(const std::string& table, const TableShape*& shape, const IID& iid);

    // Queued inserts.
    BulkQueue& Queue(const std::string& table, const std::vector<std::string>& columns, bool skipDuplicates,
                     bool binary);
    // Hands a queue that has grown past the batch size to a thread of its
    // own, which writes it while the caller fills the queue again.
    HRESULT QueueWritten(BulkQueue& queue, const IID& iid);
    // Waits for the batch being written; its failure, if any, is returned
    // (and its error object made the caller's). Everything that talks to the
    // server waits here first.
    HRESULT Sync();
    // Writes every queue.
    HRESULT FlushQueues(const IID& iid);
    // Attribute rows left out as duplicates since the last call, in the order
    // they were inserted.
    std::vector<AttributeRow> TakeSkipped();

    // Writes the rows queued for the queue's table, then row in a COPY of
    // its own, its Datum sent a piece at a time as its stream gives it
    // (pqlongvalue.cpp). A failure of the stream ends the COPY: the row is
    // not stored and the transaction cannot commit.
    HRESULT CopyRowInPieces(BulkQueue& queue, const PieceRow& row, const IID& iid);

    // Readies the server for loading rows into a table, the first time rows
    // are written to it in a write transaction (pqload.cpp): the plain indexes
    // of a table that is empty are dropped, and BuildDeferredIndexes makes
    // them again before a commit. What the server refuses is left as it is.
    void PrepareLoad(const std::string& table, const IID& iid);
    HRESULT BuildDeferredIndexes(const IID& iid);
    bool TryGuarded(const std::string& sql, const IID& iid, Result* out = nullptr,
                    const std::vector<const char*>* params = nullptr);

  private:
    // Runs SQL under a savepoint of the backend's own: its failure ends
    // nothing, and its error object is the caller's.
    HRESULT UnderSavepoint(const std::string& sql, const IID& iid, Result* out, int resultFormat,
                           const std::vector<const char*>* params);
    HRESULT WriteQueue(BulkQueue& queue, const IID& iid);
    // COPY of data (lines of the queue) into the queue's table; duplicate,
    // when given, is set when it failed on a key that is already taken.
    HRESULT Copy(const BulkQueue& queue, std::string_view data, const IID& iid, bool* duplicate = nullptr);
    // Copy under a savepoint: a duplicate key undoes it and leaves the
    // transaction as it was; any other failure ends the transaction.
    HRESULT CopyGuarded(const BulkQueue& queue, std::string_view data, bool& duplicate, const IID& iid);
    // Writes a batch that met a duplicate key in parts, leaving out the rows
    // that repeat a key (pqbulk.cpp).
    HRESULT CopyAroundDuplicates(BulkQueue& queue, const IID& iid);
    // The lines first to last of data written in halves down to the single
    // rows that meet a duplicate, whose places go to found.
    HRESULT CopyPartAroundDuplicates(const BulkQueue& queue, std::string_view data,
                                     const std::vector<std::size_t>& lines, std::size_t first,
                                     std::size_t last, bool meetsDuplicate, std::vector<std::size_t>& found,
                                     const IID& iid);
    // The places in the queue's columns of the one set of columns that every
    // unique index of its table has; none when the indexes differ.
    HRESULT KeyColumns(const BulkQueue& queue, std::vector<std::size_t>& positions, const IID& iid);
    HRESULT EndImplicit(bool commit);
    void Forget();
    HRESULT ExportSnapshot();
    // Reader connections (pqreaderlogin.cpp): logged in ahead when a
    // read-only transaction begins, taken by NewReader, and every one ended,
    // the logins under way waited for, by CloseReaders.
    struct ReaderLogin;
    std::shared_ptr<const ReaderLogin> ReaderLoginNow() const;
    PGconn* LogInReader(const ReaderLogin& login);  // on any thread
    void StartReaderLogins();
    PGconn* NewReader();
    void CloseReaders();
    // What Interrupt cancels: a connection from when it is made.
    void Cancellable(PGconn* conn);

    ConnectParams params_;
    PGconn* conn_ = nullptr;
    std::u16string version_;
    std::u16string databaseName_;
    bool inTransaction_ = false;
    bool readOnly_ = false;
    bool implicit_ = false;
    bool guarded_ = false;  // under a savepoint of the backend's own: a failure ends nothing  // a
                            // transaction of the backend's own, for cursors
    int openCursors_ = 0;
    std::uint64_t cursorCounter_ = 0;
    std::uint64_t generation_ = 1;
    std::u16string brokenBy_;  // the failure that ended the transaction on the server
    std::map<std::string, TableShape> shapes_;
    std::vector<std::unique_ptr<BulkQueue>> queues_;
    std::vector<AttributeRow> skipped_;
    std::vector<std::string> deferTried_;       // tables looked at in this transaction
    std::vector<std::string> deferredIndexes_;  // CREATE INDEX statements to run before commit
    Slot ahead_;                                // the slot of the query sent ahead, while its result is due
    // Reader connections: the snapshot they join (exported once per
    // transaction), the idle ones, and whether one could not be had.
    std::string snapshot_;
    std::string searchPath_;
    std::vector<PGconn*> readers_;
    std::vector<std::future<PGconn*>> loggingIn_;  // readers logging in ahead, in turn
    std::thread loginThread_;
    bool noReaders_ = false;
    std::mutex cancelMutex_;
    std::map<PGconn*, PGcancel*> cancels_;
    // Set by Interrupt until the transaction ends or another begins: the
    // engine's statements and cursors are refused, so that a fallback (a
    // cursor in place of a cancelled stream) does not wait again.
    std::atomic<bool> interrupted_{false};
    HRESULT Interrupted(const IID& iid) const;
    // The batch being written on the writer thread, and how that ended.
    std::thread writer_;
    BulkQueue batch_;
    HRESULT written_ = S_OK;
    ComPtr<ErrorInfo> writeError_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

class CopyStream {
  public:
    ~CopyStream();
    // The next row into row (what row held before is let go); null at the
    // end of the rows.
    HRESULT Next(std::shared_ptr<CopyRow>& row);
    // The query's columns (names and types), described before it ran.
    const PGresult* Described() const { return described_.Get(); }

  private:
    friend class Connection;
    CopyStream(Connection& owner, PGconn* reader, Result described)
        : owner_(owner), reader_(reader), described_(std::move(described)), generation_(owner.Generation()) {}
    HRESULT Parse(const char* data, int size, CopyRow& row);
    HRESULT Broken(std::u16string_view what);
    // How the COPY ended: the final result of the connection's or of the
    // read ahead.
    HRESULT Ended(Result done);

    Connection& owner_;
    PGconn* reader_;
    Result described_;
    std::uint64_t generation_;
    bool header_ = true;  // the first message starts with the file header
    bool ended_ = false;
    std::unique_ptr<ReadAhead> ahead_;
};

// Turns the server's idle_in_transaction_session_timeout off for the
// session: a backup's transaction idles on its own connection while readers
// beside it stream the tables, and a server that ends idle transactions
// after a short while would end the backup with it. A server too old to know
// the setting refuses it, and the session goes on as it is.
void KeepIdleTransactions(PGconn* conn);

// A read of "select order" (select: "SELECT list FROM table", order: "ORDER
// BY column, ..." ascending, its first column an integer) made into reads of
// ranges of that column (below and from its middle value, then its NULLs
// where it may hold them), which give its rows in the same order one after
// the other (pqsplitread.cpp); false, and no ranges, when the table is small,
// the order has another shape, or no stream can be had.
// indexOrder: the whole read takes its order from an index, without a sort;
// the ranges are read so too (the server would otherwise take the smaller
// index on the first column and sort each range on the others).
bool SplitKeyOrderRead(Connection& connection, const std::string& select, const std::string& table,
                       const std::string& order, std::vector<std::string>& ranges, bool& indexOrder);

// Value conversions (pqtext.cpp).
// Text (UTF-8 as Utf16ToUtf8 makes it) as PostgreSQL takes it: copied byte
// for byte, and for COPY text with backslash, tab, LF and CR escaped. False
// at the first unit PostgreSQL text cannot hold (NUL, half of a surrogate
// pair), with its 1-based position in UTF-16 units and whether it was NUL.
bool AppendUtf8Text(std::string& out, std::string_view text, bool forCopy, std::size_t& badPosition,
                    bool& badIsNul);
// An attribute row from its line of COPY text (AttributeID, OID, Attribute,
// CaseID, DatumA, DatumB), as a row left out is reported.
AttributeRow AttributeRowFromCopy(std::string_view line);
// COPY's binary form: the header (signature, flags, extension), the
// trailer, big-endian integers, an integer field of a column's type (false
// for another type, or a value out of the type's range), and whether a
// column of a type takes a value of a kind in binary form as the server's
// text input would take it.
void AppendCopyBinaryHeader(std::string& out);
constexpr std::string_view kCopyBinaryTrailer{"\xFF\xFF", 2};
// Inline: a row of the binary form is mostly these, and appending a byte at
// a time cost the restore's client several percent.
inline void PutInt(std::string& out, std::uint64_t v, int bytes) {
    char b[8];
    for (int i = 0; i < bytes; ++i) b[i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
    out.append(b, static_cast<std::size_t>(bytes));
}
bool AppendBinaryInteger(std::string& out, Oid type, std::int64_t v);
bool BinaryCopyTakes(Oid type, ColumnKind given);
// Where each binary row of data starts, and where the last one ends; a row's
// fields (an empty optional for NULL), false when the row is cut short.
std::vector<std::size_t> BinaryRowStarts(std::string_view data);
bool BinaryRowFields(std::string_view row, std::vector<std::optional<std::string_view>>& fields);
// An attribute row from its binary COPY row, as AttributeRowFromCopy.
AttributeRow AttributeRowFromBinaryCopy(std::string_view row);
// Bytes as bytea hex text ("\x..."), its backslash doubled for COPY.
void AppendHex(std::string& out, const unsigned char* data, std::size_t size, bool forCopy);
// A binary-format integer field (int2, int4, int8, bool, oid); false for other types.
bool ReadInteger(const PGresult* r, int row, int column, std::int64_t& value);
bool ReadInteger(const Fields& fields, int column, std::int64_t& value);
// An identifier for SQL: plain names as written, anything else quoted.
std::string Identifier(std::string_view name);
std::string Lower(std::string_view text);

// Long values read in slices (pqlongvalue.cpp). A query of datum rows
// "SELECT key, InUse, Datum FROM table ..." made into one that leaves out a
// Datum longer than threshold bytes (NULL in its place) and gives the
// Datum's length as a fourth column; false when sql has another shape.
struct LongValueQuery {
    std::string sql;
    std::string head;  // "SELECT" and the list, up to " FROM"
    std::string table;
    std::string key;
    std::string datum;
};
bool LongValueSelect(const std::string& sql, std::size_t threshold, LongValueQuery& out);
// A stream of the Datum of the row whose key is id, read in slices of
// PieceBytes() through a cursor of the transaction (UTF-8 bytes for text),
// and its length in bytes.
HRESULT OpenLongValue(const ConnectionPtr& connection, const LongValueQuery& query, std::int64_t id,
                      bool text, ComPtr<ISequentialStream>& stream, std::uint64_t& length);

// The rowsets of a session.
HRESULT CreateCommandRowset(const ConnectionPtr& connection, std::u16string_view sql,
                            RowsetProperties properties, RowLayout layout, ComPtr<IRowset>& rowset);
HRESULT CreateTablesRowset(const ConnectionPtr& connection, ComPtr<IRowset>& rowset);

}  // namespace tq::db::pq

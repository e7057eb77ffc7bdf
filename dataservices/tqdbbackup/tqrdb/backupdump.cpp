// The sections of a backup written from the workspace's tables: the header,
// the attributes in the order of their key (a datum kept in overflow rows
// written whole in its element) and the blobs in the order of theirs.
#include "dataservices/tqdbbackup/tqrdb/backupdump.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "dataservices/tqdbbackup/tqrdb/base64.h"
#include "dataservices/tqdbbackup/tqrdb/datumstorage.h"
#include "dataservices/tqdbbackup/tqrdb/schema.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/streams.h"
#include "platform/ui/userinterface.h"

namespace tq {

namespace {

// "<name>" on a line of its own, opening a section.
void StartSection(TQComException& ex, itqXMLFileWriter* writer, const char16_t* name) {
    ex.CheckAt(TQ_HERE, writer->StartElement(name));
    ex.CheckAt(TQ_HERE, writer->CloseStartTag());
    ex.CheckAt(TQ_HERE, writer->WriteRaw(u"\n", 1));
}

// "</name>" on a line of its own.
void EndLine(TQComException& ex, itqXMLFileWriter* writer, const char16_t* name) {
    ex.CheckAt(TQ_HERE, writer->EndElement(name));
    ex.CheckAt(TQ_HERE, writer->WriteRaw(u"\n", 1));
}

// Only the end of the rows ends a section: a row that cannot be read (or was
// cut to its bound width) fails the backup.
void CheckAllRowsRead(TQComException& ex, HRESULT fetched, const char16_t* table) {
    if (fetched == DB_S_ENDOFROWSET) return;
    ex.Check(FAILED(fetched) ? fetched : DB_E_ERRORSOCCURRED);
    ex.ThrowAt(TQ_HERE, u"Failed to read a row of %ls", table);
}

}  // namespace

BackupDump::BackupDump(std::int32_t dbmsKind, int& warnings) : dbmsKind_(dbmsKind), warnings_(warnings) {}

void BackupDump::Write(db::ISession* session, itqXMLFileWriter* writer, ui::ProgressScope* progress) {
    progress_ = progress;
    rowsDone_ = 0;
    ProbeBlobTable(session);
    WriteHeader(session, writer);
    DumpObjectAttributes(session, writer);
    DumpBlobElements(session, writer);
    progress_ = nullptr;
}

void BackupDump::WriteHeader(db::ISession*, itqXMLFileWriter* writer) {
    TQComException ex(u"TQRDB::WriteHeader", 0);
    RunRaising(ex, TQ_HERE, [&] {
        ex.CheckAt(TQ_HERE, writer->StartElement(u"Header"));
        ex.CheckAt(TQ_HERE, writer->WriteAttribute(u"Version", std::int32_t{131}));
        EndLine(ex, writer, u"Header");
    });
}

namespace {

// Hands a row's UTF-8 text, read from its stream a piece at a time, to
// piece as views that end on whole characters (a character cut by a read
// goes on with the next view).
void ForEachUtf8Piece(TQComException& ex, ISequentialStream* stream,
                      const std::function<void(std::string_view)>& piece) {
    const std::size_t size = std::max<std::size_t>(db::PieceBytes(), 4);
    std::string buffer(size + 4, '\0');
    std::size_t carried = 0;
    while (true) {
        std::uint32_t got = 0;
        const HRESULT read = stream->Read(buffer.data() + carried, static_cast<std::uint32_t>(size), &got);
        ex.CheckAt(TQ_HERE, read);
        const std::size_t have = carried + got;
        const bool end = read == S_FALSE || got < size;
        // The last character that begins in the buffer stays for the next
        // read when its bytes are not all there yet.
        std::size_t whole = have;
        if (!end) {
            std::size_t lead = have;
            while (lead > 0 && have - lead < 4 &&
                   (static_cast<unsigned char>(buffer[lead - 1]) & 0xC0) == 0x80)
                --lead;
            if (lead > 0) {
                --lead;
                if (lead + Utf8CharBytes(static_cast<unsigned char>(buffer[lead])) > have) whole = lead;
            }
        }
        if (whole > 0) piece(std::string_view(buffer.data(), whole));
        carried = have - whole;
        std::memmove(buffer.data(), buffer.data() + whole, carried);
        if (end) break;
    }
}

}  // namespace

void BackupDump::ForEachOverflowPiece(db::ISession* session, std::u16string_view reference,
                                      const std::function<void(std::string_view)>& piece, bool report) {
    TQComException ex(u"TQRDB::LoadDatumOverflows", 0);
    RunRaising(ex, TQ_HERE, [&] {
        ForEachOverflowId(reference, [&](std::int32_t id) {
            ComPtr<db::IRowset> rowset;
            ex.CheckAt(TQ_HERE, OverflowRow(session, id, rowset));
            if (!rowset) {
                const std::u16string sql =
                    FormatW(u"SELECT OverflowID,InUse,Datum FROM %ls WHERE ( OverflowID = %ld )",
                            u"tblQDatumOverflow130", id);
                ex.CheckAt(TQ_HERE, db::OpenCommandRowset(session, sql.c_str(), db::RowsetProperties::None,
                                                          db::RowLayout::DatumStream, rowset));
                ex.CheckAt(TQ_HERE, rowset->UseUtf8Text());
            }
            const HRESULT fetched = db::MoveFirst(rowset.Get());
            ex.CheckAt(TQ_HERE, fetched);
            // A row that came but could not be read whole is not a missing one.
            if (fetched != S_OK && fetched != DB_S_ENDOFROWSET)
                ex.ThrowAtHr(TQ_HERE, DB_E_ERRORSOCCURRED,
                             u"Failed to read Datum overflow record with OverflowID: %ld", id);
            const db::DatumStreamRow& row = rowset->DatumBuffer();
            const std::string_view* text = fetched == S_OK ? rowset->DatumUtf8() : nullptr;
            if (text) {
                piece(*text);
            } else if (fetched == S_OK && row.Datum) {
                // A stream that does not give UTF-8 gives UTF-16 text.
                ForEachUtf8Piece(
                    ex,
                    rowset->DatumStreamIsUtf8() ? row.Datum.Get() : db::Utf8FromUtf16Stream(row.Datum).Get(),
                    piece);
            } else if (report) {
                const std::u16string message =
                    FormatW(u"Failed to open Datum overflow record with OverflowID: %ld", id);
                ex.RecordText(nullptr, E_FAIL, &message);
                ui::MessageBox(message, u"Backup problem occured", ui::MB_OK | ui::MB_ICONEXCLAMATION);
                ++warnings_;
                ex.Reset();  // reported; the backup goes on without that row's text
            }
            if (rowset != overflowLookup_) db::CloseRowset(rowset);
        });
    });
}

HRESULT BackupDump::OverflowRow(db::ISession* session, std::int32_t id, ComPtr<db::IRowset>& rowset) {
    rowset = nullptr;
    if (!overflowLookupTried_) {
        overflowLookupTried_ = true;
        if (FAILED(db::OpenCommandRowset(
                session,
                u"SELECT OverflowID,InUse,Datum FROM tblQDatumOverflow130 WHERE ( OverflowID "
                u"= ? )",
                db::RowsetProperties::None, db::RowLayout::DatumStream, overflowLookup_)))
            overflowLookup_ = nullptr;
        else if (FAILED(overflowLookup_->UseUtf8Text()))
            db::CloseRowset(overflowLookup_);  // a command per row then reports the failure
    }
    if (!overflowLookup_) return S_OK;
    const HRESULT hr = overflowLookup_->Requery(id);
    if (SUCCEEDED(hr)) {
        rowset = overflowLookup_;
        return S_OK;
    }
    // Only a backend that cannot run it again gets one command per row from
    // here on; any other failure is the backup's.
    ComPtr<ErrorInfo> info = GetErrorInfo();
    db::CloseRowset(overflowLookup_);
    if (hr != E_NOTIMPL) {
        SetErrorInfo(info);
        return hr;
    }
    return S_OK;
}

namespace {

void AppendDecimal(std::string& out, std::int32_t value) {
    char text[16];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

// The text the writer's calls give an attribute element, up to its datum:
// <Attribute OID=".." Name=".." Case=".." AttributeID=".." DatumLen="..">
// and the line feed after it.
void AppendAttributeHead(std::string& out, const db::AttributeRowUtf8& row, std::string_view name,
                         std::size_t datumLen) {
    out += "<Attribute OID=\"";
    AppendDecimal(out, row.OID);
    out += "\" Name=\"";
    AppendXmlEscaped(out, name);
    out += "\" Case=\"";
    AppendDecimal(out, row.CaseID);
    out += "\" AttributeID=\"";
    AppendDecimal(out, row.AttributeID);
    out += "\" DatumLen=\"";
    AppendDecimal(out, static_cast<std::int32_t>(datumLen));
    out += "\">\n";
}

}  // namespace

// The datum of an attribute lies in overflow rows: one pass over them counts
// its length for DatumLen (and keeps the text of a short one), a second
// writes it a piece at a time, so that a long datum is never held whole.
void BackupDump::WriteOverflowAttribute(db::ISession* session, itqXMLFileWriter* writer,
                                        const db::AttributeRowUtf8& row, std::string_view name,
                                        std::string& element) {
    std::u16string reference = Utf8ToUtf16(row.DatumA);
    reference += Utf8ToUtf16(row.DatumB);
    std::size_t units = 0;
    // The first pass keeps the text of a datum of a few pieces, so that only
    // a long one is read twice: a second read of rows the read in key order
    // has passed costs a query per datum on a server.
    const std::size_t keep = 4 * db::PieceBytes();
    std::string& kept = keptText_;
    kept.clear();
    bool allKept = true;
    ForEachOverflowPiece(session, reference, [&](std::string_view piece) {
        const Utf8Text text = AsUtf8Text(piece, pieceText_);
        units += text.units;
        if (allKept && kept.size() + text.bytes.size() <= keep)
            AppendJoiningPairs(kept, text.bytes);
        else
            allKept = false;
    });
    TQComException ex(u"TQRDB::DumpObjectAttributes", 0);
    RunRaising(ex, TQ_HERE, [&] {
        element.clear();
        AppendAttributeHead(element, row, name, units);
        ex.CheckAt(TQ_HERE, writer->WriteRawUtf8(element.data(), element.size()));
        if (allKept) {  // written from where it was kept, not copied after the head first
            ex.CheckAt(TQ_HERE, writer->WriteRawUtf8(kept.data(), kept.size()));
            ex.CheckAt(TQ_HERE, writer->WriteRawUtf8("\n</Attribute>\n", 14));
            return;
        }
        std::size_t written = 0;
        // A high surrogate at the end of a piece waits for the next one,
        // which may begin with its low half.
        std::string& out = kept;
        out.clear();
        ForEachOverflowPiece(
            session, reference,
            [&](std::string_view piece) {
                const Utf8Text text = AsUtf8Text(piece, pieceText_);
                written += text.units;
                AppendJoiningPairs(out, text.bytes);
                const std::size_t hold = EndsInHighSurrogateForm(out) ? 3 : 0;
                ex.CheckAt(TQ_HERE, writer->WriteRawUtf8(out.data(), out.size() - hold));
                out.erase(0, out.size() - hold);
            },
            false);
        ex.CheckAt(TQ_HERE, writer->WriteRawUtf8(out.data(), out.size()));
        // The length went to the file first: the text must match it.
        if (written != units)
            ex.ThrowHr(E_FAIL, u"The overflow rows of attribute %ld changed while they were read",
                       row.AttributeID);
        ex.CheckAt(TQ_HERE, writer->WriteRawUtf8("\n</Attribute>\n", 14));
    });
}

void BackupDump::DumpObjectAttributes(db::ISession* session, itqXMLFileWriter* writer) {
    TQComException ex(u"TQRDB::DumpObjectAttributes", 0);
    RunRaising(ex, TQ_HERE, [&] {
        ComPtr<db::IRowset> rowset;
        std::u16string sql =
            u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM tblQAttributes130 "
            u"ORDER BY OID, Attribute";
        sql += AttributeOrderCollation();
        sql += u", CaseID";
        ex.CheckAt(TQ_HERE,
                   db::OpenCommandRowset(session, sql.c_str(), db::RowsetProperties::None,
                                         db::RowLayout::Attribute, rowset),
                   u"Failed to open tblQAttributes");
        // The rows' text goes to the file as UTF-8, as it is where it is what
        // the file holds for it.
        ex.CheckAt(TQ_HERE, rowset->UseUtf8Text(), u"Failed to open tblQAttributes");

        StartSection(ex, writer, u"Attributes");

        std::string element;
        std::string nameText, aText, bText;
        HRESULT fetched = db::MoveFirst(rowset.Get());
        while (fetched == S_OK) {
            const db::AttributeRowUtf8& row = *rowset->AttributeUtf8Buffer();
            const Utf8Text name = AsUtf8Text(row.Attribute, nameText);
            if (!row.DatumA.empty() && row.DatumA[0] == '#') {
                // A long datum goes from its rows to the file a row at a time.
                WriteOverflowAttribute(session, writer, row, name.bytes, element);
            } else {
                const Utf8Text a = AsUtf8Text(row.DatumA, aText), b = AsUtf8Text(row.DatumB, bText);
                element.clear();
                AppendAttributeHead(element, row, name.bytes, a.units + b.units);
                element += a.bytes;
                AppendJoiningPairs(element, b.bytes);
                element += "\n</Attribute>\n";
                ex.CheckAt(TQ_HERE, writer->WriteRawUtf8(element.data(), element.size()));
            }
            ++attributesDone_;
            RowDone();
            fetched = db::MoveNext(rowset.Get());
        }
        CheckAllRowsRead(ex, fetched, u"tblQAttributes");
        db::CloseRowset(overflowLookup_);
        overflowLookupTried_ = false;
        EndLine(ex, writer, u"Attributes");
        db::CloseRowset(rowset);
    });
}

void BackupDump::ProbeBlobTable(db::ISession* session) {
    TQComException ex(u"TQRDB::DumpBlobElements", 0);
    RunRaising(ex, TQ_HERE, [&] {
        bool exists = false;
        ex.CheckAt(TQ_HERE, FindTable(session, c_strTableQDatumBlob, exists),
                   u"Could not read database tableset information");
        if (!exists) return;
        // The columns the blob section reads, and no row of them.
        const std::u16string sql =
            FormatW(u"SELECT BlobID,InUse,Datum FROM %ls WHERE 1=0", c_strTableQDatumBlob);
        ComPtr<db::IRowset> rowset;
        ex.CheckAt(TQ_HERE,
                   db::OpenCommandRowset(session, sql.c_str(), db::RowsetProperties::None,
                                         db::RowLayout::DatumStream, rowset),
                   u"Failed to open %ls", c_strTableQDatumBlob);
        // Some routes meet the table only at the first fetch.
        CheckAllRowsRead(ex, db::MoveFirst(rowset.Get()), c_strTableQDatumBlob);
        db::CloseRowset(rowset);
    });
}

void BackupDump::DumpBlobElements(db::ISession* session, itqXMLFileWriter* writer) {
    TQComException ex(u"TQRDB::DumpBlobElements", 0);
    RunRaising(ex, TQ_HERE, [&] {
        // Only a database whose list of tables has no blob table gives a file
        // without a blob section: a blob table that cannot be read (no right
        // to read it, a connection lost) fails the backup, which would
        // otherwise replace a good file by one that lacks every blob.
        bool exists = false;
        ex.CheckAt(TQ_HERE, FindTable(session, c_strTableQDatumBlob, exists),
                   u"Could not read database tableset information");
        if (!exists) return;
        ComPtr<db::IRowset> rowset;
        // In the order of the key, as the attributes: the database's own
        // order would differ from one database kind, route or copy to the next.
        const std::u16string sql =
            FormatW(u"SELECT BlobID,InUse,Datum FROM %ls ORDER BY BlobID", c_strTableQDatumBlob);
        ex.CheckAt(TQ_HERE,
                   db::OpenCommandRowset(session, sql.c_str(), db::RowsetProperties::None,
                                         db::RowLayout::DatumStream, rowset),
                   u"Failed to open %ls", c_strTableQDatumBlob);
        StartSection(ex, writer, u"Blobs");

        // Base64 is ASCII: it is built and written as the file's own bytes,
        // a piece at a time: the length the fetch gives names the text's
        // length before the first piece is read. A piece is a whole number
        // of 3-byte groups, so only the last one ends in "=" fill.
        std::string text;
        std::string element;
        const std::size_t pieceBytes = std::max<std::size_t>(db::PieceBytes() / 3 * 3, 3);
        std::vector<unsigned char> block(pieceBytes);
        HRESULT fetched = db::MoveFirst(rowset.Get());
        while (fetched == S_OK) {
            const db::DatumStreamRow& row = rowset->DatumBuffer();
            const std::uint64_t bytes = row.Datum ? row.DatumLength : 0;
            const std::uint64_t textLength = (bytes + 2) / 3 * 4;
            if (textLength > static_cast<std::uint64_t>(INT32_MAX))
                ex.ThrowHr(E_FAIL,
                           u"Blob %ld is %llu bytes long: a backup file holds blobs of at most %llu bytes",
                           row.Id, static_cast<unsigned long long>(bytes),
                           static_cast<unsigned long long>(INT32_MAX / 4 * 3));
            // What StartElement, the three WriteAttribute calls, CloseStartTag,
            // the raw lines and EndElement write.
            element.assign("<Blob BlobId=\"");
            AppendDecimal(element, row.Id);
            element += row.InUse == -1 ? "\" InUse=\"1\" BlobLen=\"" : "\" InUse=\"0\" BlobLen=\"";
            AppendDecimal(element, static_cast<std::int32_t>(textLength));
            element += "\">\n";
            ex.CheckAt(TQ_HERE, writer->WriteRawUtf8(element.data(), element.size()));
            std::uint64_t done = 0;
            while (row.Datum) {
                std::uint32_t got = 0;
                const HRESULT read =
                    row.Datum->Read(block.data(), static_cast<std::uint32_t>(pieceBytes), &got);
                if (FAILED(read)) {
                    ex.Check(read);
                    ex.ThrowAt(TQ_HERE, u"Failed to read blob %ld", row.Id);
                }
                done += got;
                if (done > bytes) break;
                text.clear();
                Base64Append(block.data(), got, text);
                ex.CheckAt(TQ_HERE, writer->WriteRawUtf8(text.data(), text.size()));
                if (got < pieceBytes) break;
            }
            // The length written ahead must be the length of the text.
            if (done != bytes)
                ex.ThrowHr(
                    E_FAIL, u"Failed to read blob %ld: it gave %llu bytes where its length is %llu bytes",
                    row.Id, static_cast<unsigned long long>(done), static_cast<unsigned long long>(bytes));
            ex.CheckAt(TQ_HERE, writer->WriteRawUtf8("\n</Blob>\n", 9));
            RowDone();
            fetched = db::MoveNext(rowset.Get());
        }
        CheckAllRowsRead(ex, fetched, c_strTableQDatumBlob);
        EndLine(ex, writer, u"Blobs");
        db::CloseRowset(rowset);
    });
}

// The attribute names sort in the order of their bytes (UTF-8, so of their
// characters), whatever the database's collation: one workspace gives one
// file whichever database kind or route holds it. Where the column's own
// collation already sorts so, the walk asks for it as it is, so that the
// server reads the key's index in order instead of sorting.
std::u16string BackupDump::AttributeOrderCollation() const {
    if (dbmsKind_ == kDbmsSqlite) return u" COLLATE BINARY";
    if (dbmsKind_ == kDbmsPostgres && !attributeNamesSortAsBytes_) return u" COLLATE \"C\"";
    return {};
}

void BackupDump::ProbeAttributeOrder(db::ISession* session) {
    attributeNamesSortAsBytes_ = false;
    if (dbmsKind_ != kDbmsPostgres) return;
    // The collation of the Attribute column, or the database's for the
    // default one: "C" and "POSIX" of the C library compare bytes. Any other
    // answer, or none, keeps COLLATE "C", which is right whatever the cost.
    ComPtr<db::IRowset> rowset;
    if (SUCCEEDED(db::OpenCommandRowset(
            session,
            u"SELECT CASE WHEN (CASE WHEN a.attcollation = 100 THEN COALESCE(pg_catalog.to_jsonb(d) ->> "
            u"'datlocprovider', 'c') = 'c' AND d.datcollate IN ('C', 'POSIX') ELSE c.collprovider = 'c' AND "
            u"c.collcollate IN ('C', 'POSIX') END) THEN 'bytes' ELSE 'collated' END, '', '', '', '' FROM "
            u"pg_catalog.pg_attribute a JOIN pg_catalog.pg_collation c ON c.oid = a.attcollation JOIN "
            u"pg_catalog.pg_database d ON d.datname = pg_catalog.current_database() WHERE a.attrelid = "
            u"pg_catalog.to_regclass('tblqattributes130') AND a.attname = 'attribute'",
            db::RowsetProperties::None, db::RowLayout::TableInfo, rowset)) &&
        db::MoveFirst(rowset.Get()) == S_OK)
        attributeNamesSortAsBytes_ = rowset->TableBuffer().TABLE_CATALOG == u"bytes";
    if (rowset) db::CloseRowset(rowset);
    GetErrorInfo();
}

}  // namespace tq

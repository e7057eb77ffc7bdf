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

// Ends an element whose start tag has its attributes: the payload on a line
// of its own, written raw, then the end tag.
void WritePayload(TQComException& ex, itqXMLFileWriter* writer, const char16_t* name,
                  const std::u16string& payload) {
    ex.CheckAt(TQ_HERE, writer->CloseStartTag());
    ex.CheckAt(TQ_HERE, writer->WriteRaw(u"\n", 1));
    ex.CheckAt(TQ_HERE, writer->WriteRaw(payload.data(), static_cast<std::uint32_t>(payload.size())));
    ex.CheckAt(TQ_HERE, writer->WriteRaw(u"\n", 1));
    EndLine(ex, writer, name);
}

// One attribute element through the writer's calls.
void WriteAttributeElement(TQComException& ex, itqXMLFileWriter* writer, std::int32_t oid,
                           const std::u16string& name, std::int32_t caseId, std::int32_t attributeId,
                           const std::u16string& datum) {
    ex.CheckAt(TQ_HERE, writer->StartElement(u"Attribute"));
    ex.CheckAt(TQ_HERE, writer->WriteAttribute(u"OID", oid));
    ex.CheckAt(TQ_HERE, writer->WriteAttribute(u"Name", name.c_str()));
    ex.CheckAt(TQ_HERE, writer->WriteAttribute(u"Case", caseId));
    ex.CheckAt(TQ_HERE, writer->WriteAttribute(u"AttributeID", attributeId));
    ex.CheckAt(TQ_HERE, writer->WriteAttribute(u"DatumLen", static_cast<std::int32_t>(datum.size())));
    WritePayload(ex, writer, u"Attribute", datum);
}

// Only the end of the rows ends a section: a row that cannot be read (or was
// cut to its bound width) fails the backup.
void CheckAllRowsRead(TQComException& ex, HRESULT fetched, const char16_t* table) {
    if (fetched == DB_S_ENDOFROWSET) return;
    ex.Check(FAILED(fetched) ? fetched : DB_E_ERRORSOCCURRED);
    ex.ThrowAt(TQ_HERE, u"Failed to read a row of %ls", table);
}

}  // namespace

BackupDump::BackupDump(std::int32_t dbmsKind, bool textPassThrough, int& warnings)
    : dbmsKind_(dbmsKind), textPassThrough_(textPassThrough), warnings_(warnings) {}

void BackupDump::Write(db::ISession* session, itqXMLFileWriter* writer, ui::ProgressScope* progress) {
    progress_ = progress;
    rowsDone_ = 0;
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
                      const std::function<void(const std::string_view*, ISequentialStream*)>& piece) {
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
        if (whole > 0) {
            const std::string_view view(buffer.data(), whole);
            piece(&view, nullptr);
        }
        carried = have - whole;
        std::memmove(buffer.data(), buffer.data() + whole, carried);
        if (end) break;
    }
}

}  // namespace

void BackupDump::ForEachOverflowPiece(
    db::ISession* session, std::u16string_view reference,
    const std::function<void(const std::string_view*, ISequentialStream*)>& piece, bool report) {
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
                if (textPassThrough_ && FAILED(rowset->UseUtf8Text())) GetErrorInfo();
            }
            const HRESULT fetched = db::MoveFirst(rowset.Get());
            ex.CheckAt(TQ_HERE, fetched);
            // A row that came but could not be read whole is not a missing one.
            if (fetched != S_OK && fetched != DB_S_ENDOFROWSET)
                ex.ThrowAtHr(TQ_HERE, DB_E_ERRORSOCCURRED,
                             u"Failed to read Datum overflow record with OverflowID: %ld", id);
            const db::DatumStreamRow& row = rowset->DatumBuffer();
            const std::string_view* text = fetched == S_OK ? rowset->DatumUtf8() : nullptr;
            if (fetched == S_OK && row.Datum && rowset->DatumStreamIsUtf8()) {
                ForEachUtf8Piece(ex, row.Datum.Get(), piece);
            } else if (text || (fetched == S_OK && row.Datum)) {
                piece(text, text ? nullptr : row.Datum.Get());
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

namespace {

// Appends one overflow piece to a UTF-16 datum, as the backend's stream of it
// would give it.
void AppendPiece(TQComException& ex, const std::string_view* text, ISequentialStream* stream,
                 std::u16string& datum) {
    if (text) {
        datum += Utf8ToUtf16(*text);
        return;
    }
    ex.CheckAt(TQ_HERE, db::ReadDatumStream(stream, 8192, datum));
}

}  // namespace

void BackupDump::LoadDatumOverflows(db::ISession* session, std::u16string_view reference,
                                    std::u16string& datum) {
    TQComException ex(u"TQRDB::LoadDatumOverflows", 0);
    RunRaising(ex, TQ_HERE, [&] {
        datum.clear();
        ForEachOverflowPiece(session, reference,
                             [&](const std::string_view* text, ISequentialStream* stream) {
                                 AppendPiece(ex, text, stream, datum);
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
        else if (textPassThrough_ && FAILED(overflowLookup_->UseUtf8Text()))
            GetErrorInfo();  // the backend gives streams only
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
// and the line feed after it. name is UTF-8 that Utf8Utf16Length accepts.
void AppendAttributeHead(std::string& out, const db::AttributeRowUtf8& row, std::size_t datumLen) {
    out += "<Attribute OID=\"";
    AppendDecimal(out, row.OID);
    out += "\" Name=\"";
    AppendXmlEscapedUtf8(out, row.Attribute);
    out += "\" Case=\"";
    AppendDecimal(out, row.CaseID);
    out += "\" AttributeID=\"";
    AppendDecimal(out, row.AttributeID);
    out += "\" DatumLen=\"";
    AppendDecimal(out, static_cast<std::int32_t>(datumLen));
    out += "\">\n";
}

bool PassesThrough(std::string_view text, std::size_t& units) {
    return Utf8Utf16Length(text, units);
}

}  // namespace

// The datum of a row whose texts came as UTF-8: into datum8 while every piece
// is text that passes through unchanged (units counts its UTF-16 length), else
// into datum as UTF-16. Returns true for the first.
bool BackupDump::WriteOverflowAttribute(db::ISession* session, itqXMLFileWriter* writer,
                                        const db::AttributeRowUtf8& row, std::string& element) {
    std::u16string reference = Utf8ToUtf16(row.DatumA);
    reference += Utf8ToUtf16(row.DatumB);
    std::size_t units = 0;
    bool passes = true;
    // The first pass keeps the text of a datum of a few pieces, so that only
    // a long one is read twice: a second read of rows the read in key order
    // has passed costs a query per datum on a server.
    const std::size_t keep = 4 * db::PieceBytes();
    std::string& kept = keptText_;
    kept.clear();
    bool allKept = true;
    ForEachOverflowPiece(session, reference, [&](const std::string_view* text, ISequentialStream*) {
        std::size_t n = 0;
        if (!passes || !text || !PassesThrough(*text, n)) {
            passes = false;
            return;
        }
        units += n;
        if (allKept && kept.size() + text->size() <= keep)
            kept += *text;
        else
            allKept = false;
    });
    if (!passes) return false;
    TQComException ex(u"TQRDB::DumpObjectAttributes", 0);
    RunRaising(ex, TQ_HERE, [&] {
        element.clear();
        AppendAttributeHead(element, row, units);
        if (allKept) {
            element += kept;
            element += "\n</Attribute>\n";
            ex.CheckAt(TQ_HERE, writer->WriteRawUtf8(element.data(), element.size()));
            return;
        }
        ex.CheckAt(TQ_HERE, writer->WriteRawUtf8(element.data(), element.size()));
        std::size_t written = 0;
        ForEachOverflowPiece(
            session, reference,
            [&](const std::string_view* text, ISequentialStream*) {
                std::size_t n = 0;
                if (!text || !PassesThrough(*text, n))
                    ex.ThrowHr(E_FAIL, u"An overflow row of attribute %ld changed while it was read",
                               row.AttributeID);
                written += n;
                ex.CheckAt(TQ_HERE, writer->WriteRawUtf8(text->data(), text->size()));
            },
            false);
        // The length went to the file first: the text must match it.
        if (written != units)
            ex.ThrowHr(E_FAIL, u"The overflow rows of attribute %ld changed while they were read",
                       row.AttributeID);
        ex.CheckAt(TQ_HERE, writer->WriteRawUtf8("\n</Attribute>\n", 14));
    });
    return true;
}

bool BackupDump::AssembleDatumUtf8(db::ISession* session, const db::AttributeRowUtf8& row,
                                   std::string& datum8, std::size_t& units, std::u16string& datum,
                                   bool report) {
    datum8.clear();
    datum.clear();
    units = 0;
    std::size_t a = 0, b = 0;
    if (row.DatumA.empty() || row.DatumA[0] != '#') {
        if (PassesThrough(row.DatumA, a) && PassesThrough(row.DatumB, b)) {
            units = a + b;
            return true;
        }
        datum = Utf8ToUtf16(row.DatumA);
        datum += Utf8ToUtf16(row.DatumB);
        return false;
    }
    std::u16string reference = Utf8ToUtf16(row.DatumA);
    reference += Utf8ToUtf16(row.DatumB);
    bool utf8 = true;
    TQComException ex(u"TQRDB::LoadDatumOverflows", 0);
    RunRaising(ex, TQ_HERE, [&] {
        ForEachOverflowPiece(
            session, reference,
            [&](const std::string_view* text, ISequentialStream* stream) {
                std::size_t n = 0;
                if (utf8 && text && PassesThrough(*text, n)) {
                    datum8 += *text;
                    units += n;
                    return;
                }
                if (utf8) {  // from here on as UTF-16: what came so far converts exactly
                    datum = Utf8ToUtf16(datum8);
                    datum8.clear();
                    utf8 = false;
                }
                AppendPiece(ex, text, stream, datum);
            },
            report);
    });
    return utf8;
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
        // Text the backend gives as UTF-8 goes to the file as it is: the
        // UTF-16 round trip would give the same bytes at twice the cost.
        const bool utf8 = textPassThrough_ && SUCCEEDED(rowset->UseUtf8Text());
        if (!utf8) GetErrorInfo();

        StartSection(ex, writer, u"Attributes");

        std::u16string datum;
        datum.reserve(8065);
        std::u16string reference;
        reference.reserve(1024);
        std::string datum8;
        std::string element;
        std::u16string name;
        HRESULT fetched = db::MoveFirst(rowset.Get());
        while (fetched == S_OK) {
            if (utf8) {
                const db::AttributeRowUtf8& row = *rowset->AttributeUtf8Buffer();
                std::size_t units = 0, nameUnits = 0;
                const bool overflow = !row.DatumA.empty() && row.DatumA[0] == '#';
                const bool namePasses = PassesThrough(row.Attribute, nameUnits);
                // A long datum goes from its rows to the file a row at a time.
                const bool tried = overflow && namePasses;
                if (tried && WriteOverflowAttribute(session, writer, row, element)) {
                    RowDone();
                    fetched = db::MoveNext(rowset.Get());
                    continue;
                }
                const bool passes = AssembleDatumUtf8(session, row, datum8, units, datum, !tried);
                if (passes && namePasses) {
                    element.clear();
                    AppendAttributeHead(element, row, units);
                    if (overflow) {
                        element += datum8;
                    } else {
                        element += row.DatumA;
                        element += row.DatumB;
                    }
                    element += "\n</Attribute>\n";
                    ex.CheckAt(TQ_HERE, writer->WriteRawUtf8(element.data(), element.size()));
                } else {
                    if (passes) {
                        datum = Utf8ToUtf16(overflow ? std::string_view(datum8) : row.DatumA);
                        if (!overflow) datum += Utf8ToUtf16(row.DatumB);
                    }
                    name = Utf8ToUtf16(row.Attribute);
                    WriteAttributeElement(ex, writer, row.OID, name, row.CaseID, row.AttributeID, datum);
                }
            } else {
                const db::AttributeRow& row = rowset->AttributeBuffer();
                datum.clear();
                if (!row.DatumA.empty() && row.DatumA[0] == u'#') {
                    reference.assign(row.DatumA);
                    reference += row.DatumB;
                    LoadDatumOverflows(session, reference, datum);
                } else {
                    datum.assign(row.DatumA);
                    datum += row.DatumB;
                }
                WriteAttributeElement(ex, writer, row.OID, row.Attribute, row.CaseID, row.AttributeID, datum);
            }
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

// The insert side of a restore: the insert rowsets, attribute rows, overflow
// rows and blob rows.
#include "dataservices/tqdbbackup/tqrdb/datumstorage.h"
#include "dataservices/tqdbbackup/tqrdb/engine.h"
#include "dataservices/tqdbbackup/tqrdb/restorereading.h"
#include "diagnostics/tracedevice.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

// Writes the trace for an attribute row turned away as a duplicate. It is shared by
// InsertAttribute, for a violation reported at insert time, and by ReportSkippedAttributes, for
// rows the provider set aside.
void TraceDuplicateAttribute(std::int32_t oid, std::u16string_view name, std::int32_t caseId,
                             std::int32_t attributeId) {
    TracePrintf("Failed to insert attribute.%ls \r\n", u"");
    TracePrintf("  OID: %ld, Attribute: %ls, CaseID: %ld, AttributeID: %ld \r\n", oid, VisibleText(name),
                caseId, attributeId);
}

// Opens the insert rowsets append-only first and, where the provider refuses
// that, insert-only.
void OpenInsertRowsets(TQComException& ex, db::ISession* session,
                       const std::vector<std::pair<const char16_t*, db::RowLayout>>& commands,
                       std::vector<ComPtr<db::IRowset>*> rowsets) {
    // Two passes, Append first and then Insert. Each pass opens the commands in order and stops at
    // the first failure.
    for (db::RowsetProperties props : {db::RowsetProperties::Append, db::RowsetProperties::Insert}) {
        HRESULT hr = S_OK;
        for (std::size_t i = 0; i < commands.size() && SUCCEEDED(hr); ++i)
            hr = db::OpenCommandRowset(session, commands[i].first, props, commands[i].second, *rowsets[i]);
        // Every command opened in this mode, so the caller now holds all the rowsets.
        if (SUCCEEDED(hr)) return;
        // Every rowset is closed, including those this pass did open, so a retry or a throw leaves
        // none half-open.
        for (ComPtr<db::IRowset>* r : rowsets) db::CloseRowset(*r);
        ex.Check(hr);
        // A failure of the Insert pass has no further mode to try and is raised. A failure of the
        // Append pass is cleared so that the Insert pass starts from S_OK.
        if (props == db::RowsetProperties::Insert) ex.ThrowAt(TQ_HERE);
        ex.Reset();
    }
}

}  // namespace

// Opens the attribute and overflow insert rowsets as one set. If either cannot be opened in either
// mode, both are closed before the error is raised.
void TQRDBEngine::OpenRestoreCmds(db::ISession* session, ComPtr<db::IRowset>& attributeCommand,
                                  ComPtr<db::IRowset>& overflowCommand) {
    TQComException ex(u"TQRDB::OpenRestoreCmds", 0);
    RunRaising(ex, TQ_HERE, [&] {
        OpenInsertRowsets(ex, session,
                          {{db::kAttributeRowDefaultSql, db::RowLayout::Attribute},
                           {db::kOverflowRowDefaultSql, db::RowLayout::DatumStream}},
                          {&attributeCommand, &overflowCommand});
    });
}

// Opens the blob insert rowset alone, with the same Append-then-Insert fallback.
void TQRDBEngine::OpenBlobCmd(db::ISession* session, ComPtr<db::IRowset>& blobCommand) {
    TQComException ex(u"TQRDB::OpenBlobCmd", 0);
    RunRaising(ex, TQ_HERE, [&] {
        OpenInsertRowsets(ex, session, {{db::kBlobRowDefaultSql, db::RowLayout::DatumStream}},
                          {&blobCommand});
    });
}

void TQRDBEngine::InsertAttribute(db::IRowset* command, std::int32_t oid, std::u16string_view name,
                                  std::int32_t caseId, std::int32_t attributeId, Utf8Text text) {
    TQComException ex(u"TQRDB::InsertAttribute", 0);
    RunRaising(ex, TQ_HERE, [&] {
        // Values that do not fit the row are refused, never cut.
        if (name.size() > db::kAttributeNameWidth)
            ex.ThrowHr(E_FAIL,
                       u"Attribute name longer than %ld characters: OID: %ld, Attribute: %ls, CaseID: %ld",
                       static_cast<long>(db::kAttributeNameWidth), oid, VisibleText(name), caseId);
        // DatumASplit gives the split in units and, through splitBytes, in bytes. The bytes before
        // it become DatumA and the rest DatumB.
        std::size_t splitBytes = 0;
        const std::size_t split = DatumASplit(text, splitBytes);
        // Only the part after the split, which goes to DatumB, is checked against kDatumWidth. The
        // message still shows the whole length.
        if (text.units - split > db::kDatumWidth)
            ex.ThrowHr(
                E_FAIL,
                u"Attribute datum does not fit the attribute row (%ld characters): OID: %ld, Attribute: %ls, "
                u"CaseID: %ld",
                static_cast<long>(text.units), oid, VisibleText(name), caseId);
        const std::string_view a = text.bytes.substr(0, splitBytes), b = text.bytes.substr(splitBytes);
        // E_NOTIMPL stands for "not inserted yet". It stays if the text is not clean, and it is
        // what a backend without a UTF-8 insert returns, so both cases reach the UTF-16 path
        // below.
        HRESULT inserted = E_NOTIMPL;
        if (text.clean) {
            // nameUtf8_ is a member buffer reused across calls; erase() empties it before the name
            // is appended.
            AppendUtf8(nameUtf8_.erase(), name);
            inserted = command->InsertRowUtf8({attributeId, oid, nameUtf8_, caseId, a, b});
        }
        if (inserted == E_NOTIMPL) {
            // Fallback: the rowset's own attribute buffer is filled with UTF-16 copies of name and
            // both datum parts, then inserted.
            db::AttributeRow& row = command->AttributeBuffer();
            row.Attribute.assign(name);
            row.OID = oid;
            row.CaseID = caseId;
            row.AttributeID = attributeId;
            row.DatumA = Utf8ToUtf16(a);
            row.DatumB = Utf8ToUtf16(b);
            inserted = db::InsertRow(command);
        }
        ex.Check(inserted);
        // A duplicate of OID, name and case is counted and traced, not raised. MaxAID is not
        // raised for it, since the row was not stored.
        if (ex.hr == DB_E_INTEGRITYVIOLATION) {
            // The same OID, name and case twice: the first one stays.
            TraceDuplicateAttribute(oid, name, caseId, attributeId);
            ++skippedDuplicates;
            ex.Reset();
            return;
        }
        if (FAILED(ex.hr))
            ex.ThrowAt(TQ_HERE,
                       u"Failed to insert attribute attribute OID: %ld, Attribute: %ls, CaseID: %ld, "
                       u"AttributeID: %ld",
                       oid, VisibleText(name), caseId, attributeId);
        // MaxAID ends as the largest AttributeID of any row this insert stored.
        if (attributeId > MaxAID) MaxAID = attributeId;
    });
}

// Rows the provider set aside instead of inserting are traced and counted like duplicates. If one
// of them carried the current MaxAID, that id may not be in the table, so with recount set it is
// read back.
void TQRDBEngine::ReportSkippedAttributes(db::ISession* session, bool recount) {
    TQComException ex(u"TQRDB::ReportSkippedAttributes", 0);
    RunRaising(ex, TQ_HERE, [&] {
        std::vector<db::AttributeRow> skipped;
        ex.CheckAt(TQ_HERE, db::TakeSkippedRows(session, skipped));
        bool heldMax = false;
        for (const db::AttributeRow& row : skipped) {
            TraceDuplicateAttribute(row.OID, row.Attribute, row.CaseID, row.AttributeID);
            ++skippedDuplicates;
            heldMax = heldMax || row.AttributeID == MaxAID;
        }
        if (!heldMax || !recount) return;
        ComPtr<db::IRowset> rowset;
        ex.CheckAt(TQ_HERE,
                   db::OpenCommandRowset(session,
                                         u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM "
                                         u"tblQAttributes130 ORDER BY AttributeID DESC",
                                         db::RowsetProperties::None, db::RowLayout::Attribute, rowset));
        // With the rows in descending AttributeID order, the first row holds the largest stored
        // id. Any success other than S_OK, as on an empty table, leaves MaxAID at 0.
        const HRESULT fetched = db::MoveFirst(rowset.Get());
        ex.CheckAt(TQ_HERE, fetched);
        MaxAID = fetched == S_OK ? rowset->AttributeBuffer().AttributeID : 0;
        db::CloseRowset(rowset);
    });
}

namespace {

// The reference text of chunkCount overflow rows from firstId on; one that
// the attribute row cannot hold (or ids that would run past the 32-bit
// range) is refused.
std::string OverflowReference(TQComException& ex, std::uint32_t firstId, std::size_t chunkCount,
                              std::uint64_t chunkSize, std::u16string_view line) {
    // Builds "#id" for each chunk, e.g. firstId 7 and chunkCount 3 give "#7#8#9".
    std::string reference;
    std::uint32_t id = firstId;
    for (std::size_t k = 0; k < chunkCount; ++k, ++id) {
        reference += '#';
        reference += std::to_string(id);
        // Stops as soon as the text passes kDatumInRowLimit, so a huge chunkCount never builds a
        // huge string.
        if (reference.size() > kDatumInRowLimit) break;
    }
    // id < firstId catches ids that wrap past 32 bits. For example, firstId 4294967295 with 2
    // chunks ends with id 1.
    if (reference.size() > kDatumInRowLimit || id < firstId)
        ex.ThrowHr(
            E_FAIL,
            u"Attribute datum too long for this workspace: %lu overflow rows of %llu characters would be "
            u"needed: %ls",
            static_cast<unsigned long>(chunkCount), static_cast<unsigned long long>(chunkSize),
            ShownLine(line));
    return reference;
}

void CheckDatumInserted(TQComException& ex, HRESULT inserted, const char16_t* failure,
                        const char16_t* notTaken) {
    // DB_S_ERRORSOCCURRED is a success code, so the check alone would let it through. It is raised
    // here as DB_E_ERRORSOCCURRED.
    ex.CheckAt(TQ_HERE, inserted, failure);
    // A value the provider did not take would be lost: that is a failure.
    if (ex.hr == DB_S_ERRORSOCCURRED) ex.ThrowHr(DB_E_ERRORSOCCURRED, notTaken);
}

constexpr const char16_t* kOverflowFailure = u"Failed to insert data in DatumOverflow";
constexpr const char16_t* kOverflowNotTaken =
    u"Failed to insert data in DatumOverflow: the datum was not taken";

// One row of the overflow or the blob table, its Datum fed from a stream.
void InsertDatumRow(TQComException& ex, db::IRowset* command, std::int32_t id, std::int16_t inUse,
                    ISequentialStream* stream, std::uint64_t lengthBytes, const char16_t* failure,
                    const char16_t* notTaken, bool lengthExact = true) {
    // Fills the rowset's stream-row buffer. The stream is attached only for the length of the
    // insert.
    db::DatumStreamRow& row = command->DatumBuffer();
    row.Id = id;
    row.InUse = inUse;
    row.Datum = ComPtr<ISequentialStream>(stream);
    row.DatumLength = lengthBytes;
    row.DatumLengthExact = lengthExact;
    row.DatumStatus = db::DBSTATUS_S_OK;
    const HRESULT inserted = db::InsertRow(command);
    // The buffer drops its reference to the caller's stream before the result is checked, so it is
    // released even when the check throws.
    row.Datum = nullptr;
    CheckDatumInserted(ex, inserted, failure, notTaken);
}

}  // namespace

// Overflow rows are written with InUse -1. The UTF-8 insert is tried first; only E_NOTIMPL sends
// the text down the stream path.
void TQRDBEngine::InsertOverflow(db::IRowset* command, itqSequentialStream* stream, std::int32_t overflowId,
                                 Utf8Text text) {
    TQComException ex(u"TQRDB::InsertOverflow", 0);
    RunRaising(ex, TQ_HERE, [&] {
        // Text with an unpaired surrogate too: a backend that stores it as
        // given spares the copies of the UTF-16 way (a chunk is up to 12 MB).
        HRESULT inserted = command->InsertDatumUtf8(overflowId, -1, text.bytes);
        if (inserted != E_NOTIMPL) {
            CheckDatumInserted(ex, inserted, kOverflowFailure, kOverflowNotTaken);
            return;
        }
        // The backend takes the text as a stream of UTF-16 units.
        ComPtr<ISequentialStream> input;
        // The ISequentialStream reference is taken before the stream's contents are replaced.
        ex.CheckAt(TQ_HERE, stream->QueryInterface(IID_ISequentialStream, input.PutVoid()));
        stream->Clear();
        const std::u16string units = Utf8ToUtf16(text.bytes);
        stream->Append(units.data(), units.size());
        // The length passed is GetLength() times 2, i.e. two bytes per UTF-16 unit appended. Three
        // units give 6 bytes.
        InsertDatumRow(ex, command, overflowId, -1, input.Get(),
                       static_cast<std::uint64_t>(stream->GetLength()) * 2, kOverflowFailure,
                       kOverflowNotTaken);
    });
}

void TQRDBEngine::InsertBlob(db::IRowset* command, std::int32_t blobId, std::int16_t inUse,
                             ISequentialStream* stream, std::uint64_t lengthBytes, bool lengthExact) {
    TQComException ex(u"TQRDB::InsertBlob", 0);
    RunRaising(ex, TQ_HERE, [&] {
        // Blob rows pass InUse and lengthExact through from the caller. Overflow rows always use
        // -1 and an exact length.
        InsertDatumRow(ex, command, blobId, inUse, stream, lengthBytes, u"Failed to insert data in Blob",
                       u"Failed to insert data in Blob: the blob was not taken", lengthExact);
    });
}

std::uint32_t TQRDBEngine::InsertDatumChunk(db::IRowset* overflowCommand, itqSequentialStream* stream,
                                            const DatumChunkReader& chunk) {
    // The id is taken before the insert, so an insert that throws still uses it up. The reference
    // that StoreOverflowReference builds names firstId onward, so the chunks of one datum must
    // take consecutive ids here.
    const std::uint32_t id = nextOverflowId++;
    // The chunk counts as clean only when its bytes hold no surrogate form, which lets the UTF-8
    // insert take it.
    InsertOverflow(overflowCommand, stream, static_cast<std::int32_t>(id),
                   {chunk.Utf8(), chunk.Units(), !HasSurrogateForm(chunk.Utf8())});
    return id;
}

void TQRDBEngine::StoreOverflowReference(db::IRowset* attributeCommand, std::int32_t oid,
                                         std::u16string_view name, std::int32_t caseId,
                                         std::int32_t attributeId, std::uint32_t firstId,
                                         std::size_t chunkCount, std::u16string_view line) {
    TQComException ex(u"TQRDB::StoreDatum", 0);
    RunRaising(ex, TQ_HERE, [&] {
        // Here the chunks are already written. A reference too long for the row is refused only
        // after the overflow rows exist. overflowChunkSize serves only the message.
        const std::string reference = OverflowReference(ex, firstId, chunkCount, overflowChunkSize, line);
        // The reference is ASCII, so its unit count equals its byte count.
        InsertAttribute(attributeCommand, oid, name, caseId, attributeId, {reference, reference.size()});
    });
}

bool TQRDBEngine::StoreDatum(db::IRowset* attributeCommand, db::IRowset* overflowCommand,
                             itqSequentialStream* stream, std::int32_t oid, std::u16string_view name,
                             std::int32_t caseId, std::int32_t attributeId, Utf8Text datum,
                             std::u16string_view line) {
    // Short data goes straight into the attribute row, and false tells the caller no overflow row
    // was used.
    if (!DatumNeedsOverflow(datum)) {
        InsertAttribute(attributeCommand, oid, name, caseId, attributeId, datum);
        return false;
    }
    // Chunks of one unit cut pairs in two: each half then goes as a
    // character of its own.
    if (!DatumChunks(datum, overflowChunkSize, chunks_))
        DatumChunks(datum = SplitPairs(datum, textStorage_), overflowChunkSize, chunks_);
    StoreInOverflowRows(attributeCommand, oid, name, caseId, attributeId, chunks_.size(), line,
                        [&](TQComException&, std::size_t k, std::int32_t overflowId) {
                            const DatumChunk& c = chunks_[k];
                            InsertOverflow(overflowCommand, stream, overflowId,
                                           {datum.bytes.substr(c.offset, c.bytes), c.units, datum.clean});
                        });
    // True means the datum went to overflow rows and the attribute row holds only their reference.
    return true;
}

void TQRDBEngine::StoreInOverflowRows(
    db::IRowset* attributeCommand, std::int32_t oid, std::u16string_view name, std::int32_t caseId,
    std::int32_t attributeId, std::size_t chunkCount, std::u16string_view line,
    const std::function<void(TQComException&, std::size_t, std::int32_t)>& insertChunk) {
    TQComException ex(u"TQRDB::StoreDatum", 0);
    RunRaising(ex, TQ_HERE, [&] {
        // A chunk count of zero means no overflow chunk size is set, and a long datum cannot be
        // stored.
        if (chunkCount == 0)
            ex.ThrowHr(E_FAIL, u"No datum overflow size for a long datum: %ls", ShownLine(line));
        // The reference text must itself fit the attribute row; find that out
        // before any overflow row is written.
        const std::string reference =
            OverflowReference(ex, nextOverflowId, chunkCount, overflowChunkSize, line);
        // If a chunk insert throws, nextOverflowId stays past the chunks already written, and no
        // attribute row is inserted.
        for (std::size_t k = 0; k < chunkCount; ++k)
            insertChunk(ex, k, static_cast<std::int32_t>(nextOverflowId++));
        InsertAttribute(attributeCommand, oid, name, caseId, attributeId, {reference, reference.size()});
    });
}

}  // namespace tq

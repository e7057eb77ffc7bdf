// The restore of a current backup file: header, attribute section and blob
// section.
//
// A restore is all or nothing: the file is opened before anything is
// touched, and making missing tables, clearing, every insert and the fix-up
// run in one transaction that is committed only when the whole file was
// restored. A damaged file (an end tag missing, a length that does not fit
// the file, a line that is not what the writer writes) is refused and the
// workspace stays as it was.
//
// The reading is shared with the verify: it hands what it reads to a sink,
// which here inserts the rows.
#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "dataservices/tqdbbackup/tqrdb/base64.h"
#include "dataservices/tqdbbackup/tqrdb/checksumcheck.h"
#include "dataservices/tqdbbackup/tqrdb/datumstorage.h"
#include "dataservices/tqdbbackup/tqrdb/engine.h"
#include "dataservices/tqdbbackup/tqrdb/legacyrestore.h"
#include "dataservices/tqdbbackup/tqrdb/progress.h"
#include "dataservices/tqdbbackup/tqrdb/restorereading.h"
#include "dataservices/tqdbbackup/tqrdb/stop.h"
#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"
#include "diagnostics/tracedevice.h"
#include "platform/dataaccess/streams.h"
#include "platform/ui/userinterface.h"

namespace tq {

namespace {

// Attributes renew their insert rowsets after this many inserts.
constexpr int kAttributeBatch = 5000;

// The rows read go into the workspace's tables.
class InsertSink final : public RestoreSink {
  public:
    InsertSink(TQRDBEngine& engine, db::ISession* session) : engine_(engine), session_(session) {}

    void BeginAttributes(bool batches) override {
        batches_ = batches;
        count_ = 0;
        engine_.OpenRestoreCmds(session_, attributes_, overflow_);
        if (!stream_) {
            TQComException ex(u"TQRDB::RestoreAttributes", 0);
            ex.CheckAt(TQ_HERE, CreateSequentialStream(IID_itqSequentialStream, stream_.PutVoid()));
        }
    }
    void EndAttributes() override {
        db::CloseRowset(attributes_);
        db::CloseRowset(overflow_);
    }
    void StoreDatum(std::int32_t oid, std::u16string_view name, std::int32_t caseId, std::int32_t attributeId,
                    Utf8Text datum, std::u16string_view line) override {
        Stored(engine_.StoreDatum(attributes_.Get(), overflow_.Get(), stream_.Get(), oid, name, caseId,
                                  attributeId, datum, line));
    }
    void InsertAttribute(std::int32_t oid, std::u16string_view name, std::int32_t caseId,
                         std::int32_t attributeId, Utf8Text text) override {
        engine_.InsertAttribute(attributes_.Get(), oid, name, caseId, attributeId, text);
        Honour();
    }

    bool StoresDatumChunks(std::uint64_t& chunkUnits) const override {
        chunkUnits = engine_.OverflowChunkSize();
        return chunkUnits > 0;
    }
    void StoreDatumChunk(const DatumChunkReader& chunk) override {
        const std::uint32_t id = engine_.InsertDatumChunk(overflow_.Get(), stream_.Get(), chunk);
        if (chunks_++ == 0) firstChunkId_ = id;
        Honour();
    }
    void StoreDatumReference(std::int32_t oid, std::u16string_view name, std::int32_t caseId,
                             std::int32_t attributeId, std::u16string_view line) override {
        const std::size_t chunks = std::exchange(chunks_, 0);
        engine_.StoreOverflowReference(attributes_.Get(), oid, name, caseId, attributeId, firstChunkId_,
                                       chunks, line);
        Stored(true);
    }

    void BeginBlobs() override { engine_.OpenBlobCmd(session_, blob_); }
    void EndBlobs() override { db::CloseRowset(blob_); }
    void StoreBlob(std::int32_t blobId, std::int16_t inUse, ISequentialStream* bytes,
                   std::uint64_t maxBytes) override {
        // The bytes go on to the backend as the file is read: the exact count
        // is known only at the end of the text.
        engine_.InsertBlob(blob_.Get(), blobId, inUse, bytes, maxBytes, false);
        // The insert rowset is renewed after every blob.
        db::CloseRowset(blob_);
        engine_.OpenBlobCmd(session_, blob_);
        Honour();
    }

  private:
    // A stop asked for ends the restore after the row in hand.
    static void Honour() {
        if (!PendingInterrupt()) return;
        TQComException ex(u"TQRDB::RestoreBackup", 0);
        ThrowIfStopped(ex);
    }
    // The insert rowsets are renewed after every 5001 attributes and after
    // every attribute whose datum went to overflow rows.
    void Stored(bool overflowUsed) {
        Honour();
        if (batches_ && (++count_ > kAttributeBatch || overflowUsed)) {
            EndAttributes();
            engine_.OpenRestoreCmds(session_, attributes_, overflow_);
            count_ = 0;
        }
    }

    TQRDBEngine& engine_;
    db::ISession* session_;
    ComPtr<db::IRowset> attributes_, overflow_, blob_;
    ComPtr<itqSequentialStream> stream_;
    bool batches_ = false;
    int count_ = 0;
    // The overflow rows of the long datum being read a chunk at a time.
    std::uint32_t firstChunkId_ = 0;
    std::size_t chunks_ = 0;
};

// True for a line that looks like one of the elements of a backup file (or
// one changed from them): outside the sections of a current file such a line
// means damage, where other lines (a root element) are passed over.
bool LooksLikeElement(std::u16string_view line) {
    for (std::u16string_view tag : {u"<Header", u"<Attribute", u"</Attribute", u"<Blob", u"</Blob"})
        if (IsTagLine(line, tag)) return true;
    return false;
}

}  // namespace

bool TQRDBEngine::ReadHeader(itqXMLFileReader* reader, std::int32_t& version) {
    TQComException ex(u"TQRDB::ReadHeader", 0);
    bool found = false;
    RunRaising(ex, TQ_HERE, [&] {
        BackupLine line;
        while (!found && ReadBackupLine(ex, reader, line)) {
            if (!IsTagLine(line.text, u"<Header ")) continue;
            if (line.tooLong) RefuseLine(ex, u"Backup file header line too long", line);
            version = RequiredNumber(ex, line, u"Version", u"backup file header");
            std::u16string value;
            MaxAID = 0;
            RenumberAttributeIDs = false;
            if (version == 121) {
                if (GetTagAttribute(line.text, u"MaxAID", value)) MaxAID = ParseDecimal(value);
            } else {
                RenumberAttributeIDs = version == 111;
            }
            found = true;
        }
    });
    return found;
}

void TQRDBEngine::ReadBackupFile(itqXMLFileReader* reader, RestoreSink& sink, const std::u16string& path,
                                 std::int32_t& version) {
    TQComException ex(u"TQRDB::ReadBackupFile", 0);
    RunRaising(ex, TQ_HERE, [&] {
        version = 0;
        if (!ReadHeader(reader, version)) {
            // A file without a header holds no backup: emptying the workspace
            // for it would lose everything and call it a success.
            TracePrintf("Unable to read the specified file.\r\n");
            ex.ThrowHr(E_FAIL, u"Unable to read the specified file. No backup header was found in %ls", path);
        }
        if (version == 121 || version == 111) {
            LegacyRestore(sink).Restore121(reader);
            return;
        }
        if (version != 131) {
            TracePrintf(
                "This version of the backup utility does not support the version found in the backup "
                "file.\r\n");
            ex.ThrowHr(
                E_INVALIDARG,
                u"This version of the backup utility does not support the version found in the backup file.");
        }
        // The sections, in either order. Every backup has its attributes
        // section; a file without one is damaged, not an empty workspace.
        bool attributes = false, blobs = false;
        BackupLine line;
        while (ReadBackupLine(ex, reader, line)) {
            if (IsTagLine(line.text, u"<Attributes>")) {
                if (attributes) RefuseLine(ex, u"A second attributes section", line);
                attributes = true;
                RestoreAttributes(sink, reader);
            } else if (IsTagLine(line.text, u"<Blobs>")) {
                if (blobs) RefuseLine(ex, u"A second blobs section", line);
                blobs = true;
                RestoreBlobs(sink, reader);
            } else if (LooksLikeElement(line.text)) {
                RefuseLine(ex, u"Element outside the attributes and blobs sections", line);
            }
        }
        if (!attributes)
            ex.ThrowHr(
                E_FAIL,
                u"The backup file has no attributes section: the file is damaged (it ends at line %llu)",
                static_cast<unsigned long long>(reader->LineNumber()));
    });
}

HRESULT TQRDBEngine::RestoreBackup(const std::u16string& givenPath) {
    TQComException ex(u"TQRDB::RestoreBackup", 0);
    const bool fromStandardInput = givenPath == kStandardStream;
    const std::u16string path = givenPath.empty()   ? givenPath
                                : fromStandardInput ? u"standard input"
                                                    : InWorkspace(givenPath);
    bool inTransaction = false;
    // Tables made in the transaction go again with it.
    const std::vector<bool> tablesBefore = tablesPresent_;
    // A stop interrupts the statement or lock wait under way, and the rows
    // and steps look for it: the transaction is then rolled back.
    const StopHook stop(dataSource.Get());
    HRESULT hr = RunComMethod(ex, TQ_HERE, [&] {
        TracePrintf(kProgressBanner);
        TracePrintf("Starting restore of workspace. %ls\r\n", ProgressTimeText());
        skippedDuplicates = 0;

        // The file first: a path that cannot be opened changes nothing.
        ComPtr<itqXMLFileReader> reader;
        ex.CheckAt(TQ_HERE, CreateXMLFileReader(path.c_str(), fromStandardInput ? kXmlReadStandardInput : 0,
                                                reader.Put()));
        // A checksum file beside it is checked as the file is read, before
        // anything is committed.
        ChecksumCheck checksum;
        checksum.Begin(ex, reader.Get(), path, fromStandardInput);

        // The progress display shows the steps; only reading the file has a
        // measure (its bytes).
        ui::ReportPhase(u"Emptying the workspace", false);
        ex.CheckAt(TQ_HERE, dataSource->BeginTransaction(false), u"Failed to open the database");
        inTransaction = true;

        // A new, empty database gets its tables here, so that they come and
        // go with the restored rows.
        ex.CheckAt(TQ_HERE, CompleteSchema());
        ex.CheckAt(TQ_HERE, ClearTables());
        ThrowIfStopped(ex);
        ui::ReportPhase(u"Restoring", true);

        ComPtr<db::ISession> session;
        ex.CheckAt(TQ_HERE, db::OpenSession(dataSource.Get(), session), u"Failed to open the database");

        std::int32_t version = 0;
        {
            InsertSink sink(*this, session.Get());
            ReadBackupFile(reader.Get(), sink, path, version);
        }
        checksum.End(ex, reader.Get());
        // Rows a backend wrote in bulk are all stored once the sink closed its
        // rowsets; those it left out as duplicates are reported like the ones
        // refused at once.
        ReportSkippedAttributes(session.Get(), version == 131);
        TracePrintf("The Workspace Restore has successfully completed. %ls\r\n", ProgressTimeText());
        TracePrintf(kProgressBanner);
        session = nullptr;

        // The backends build the indexes they dropped for the load before
        // the commit; the reader (and the progress display) stays till then.
        ThrowIfStopped(ex);
        ui::ReportPhase(u"Rebuilding indexes", false);
        ex.CheckAt(TQ_HERE, AfterRestore());
        ThrowIfStopped(ex);
        inTransaction = false;
        ex.CheckAt(TQ_HERE, dataSource->CommitTransaction(), u"Failed to commit the restored workspace");
        reader = nullptr;

        // Each skipped row was traced; the user learns of them in one line.
        if (skippedDuplicates > 0) {
            const std::u16string summary = FormatW(
                u"%llu attribute rows were skipped: each repeats the OID, Attribute and CaseID of an earlier "
                u"row",
                static_cast<unsigned long long>(skippedDuplicates));
            TracePrintf("Warning! %ls\r\n", summary);
            ui::MessageBox(summary, u"Restore", ui::MB_OK | ui::MB_ICONEXCLAMATION);
        }
    });
    if (FAILED(hr)) {
        if (inTransaction) {
            dataSource->AbortTransaction();
            tablesPresent_ = tablesBefore;
        }
        TracePrintf("No restore performed.\r\n");
        ex.Leave();
        hr = StoppedJob(hr, false, path);
    }
    return hr;
}

void TQRDBEngine::RestoreAttributes(RestoreSink& sink, itqXMLFileReader* reader) {
    TQComException ex(u"TQRDB::RestoreAttributes", 0);
    RunRaising(ex, TQ_HERE, [&] {
        sink.BeginAttributes(true);
        BackupLine line;
        ReadText datum;
        datum.utf8.reserve(4096);
        while (true) {
            ReadLineBefore(ex, reader, line, u"</Attributes>");
            if (IsTagOnlyLine(line.text, u"</Attributes>")) break;
            if (!IsTagLine(line.text, u"<Attribute "))
                RefuseLine(ex, u"Unexpected line in the attributes section", line);
            if (line.tooLong) RefuseLine(ex, u"Attribute header too long", line);
            RestoreAttribute(sink, line, reader, datum);
        }
        sink.EndAttributes();
    });
}

void TQRDBEngine::RestoreAttribute(RestoreSink& sink, const BackupLine& line, itqXMLFileReader* reader,
                                   ReadText& datum) {
    TQComException ex(u"TQRDB::RestoreAttribute", 0);
    RunRaising(ex, TQ_HERE, [&] {
        AttributeHeader h;
        ReadAttributeHeader(ex, line, !RenumberAttributeIDs, h);
        if (sink.CountsLongDatums() && h.datumLen > static_cast<std::int32_t>(kDatumInRowLimit)) {
            SkipDatum(ex, reader, line, h.datumLen, PayloadEnd::Exact);
            sink.LongDatumRead(h.attributeId);
            return;
        }
        // A datum longer than a piece goes to a sink that takes it so a
        // chunk at a time, never held whole.
        std::uint64_t chunkUnits = 0;
        if (h.datumLen > static_cast<std::int32_t>(std::max(kDatumInRowLimit, db::PieceBytes())) &&
            sink.StoresDatumChunks(chunkUnits)) {
            ReadDatumChunks(ex, reader, line, h.datumLen, chunkUnits,
                            [&](const DatumChunkReader& chunk) { sink.StoreDatumChunk(chunk); });
            sink.StoreDatumReference(h.oid, h.name, h.caseId, h.attributeId, line.text);
            return;
        }
        ReadDatum(ex, reader, line, h.datumLen, datum, PayloadEnd::Exact);
        sink.StoreDatum(h.oid, h.name, h.caseId, h.attributeId, datum.View(), line.text);
    });
}

void TQRDBEngine::RestoreBlobs(RestoreSink& sink, itqXMLFileReader* reader) {
    TQComException ex(u"TQRDB::RestoreBlobs", 0);
    RunRaising(ex, TQ_HERE, [&] {
        sink.BeginBlobs();
        BackupLine line;
        std::unordered_set<std::int32_t> ids;
        while (true) {
            ReadLineBefore(ex, reader, line, u"</Blobs>");
            if (IsTagOnlyLine(line.text, u"</Blobs>")) break;
            if (!IsTagLine(line.text, u"<Blob "))
                RefuseLine(ex, u"Unexpected line in the blobs section", line);
            if (line.tooLong) RefuseLine(ex, u"Blob header too long", line);
            RestoreBlob(sink, line, reader, ids);
        }
        sink.EndBlobs();
    });
}

void TQRDBEngine::RestoreBlob(RestoreSink& sink, const BackupLine& line, itqXMLFileReader* reader,
                              std::unordered_set<std::int32_t>& ids) {
    TQComException ex(u"TQRDB::RestoreBlob", 0);
    RunRaising(ex, TQ_HERE, [&] {
        const std::int32_t blobId = RequiredNumber(ex, line, u"BlobId", u"blob header");
        const std::int32_t inUse = RequiredNumber(ex, line, u"InUse", u"blob header");
        const std::int32_t blobLen = RequiredNumber(ex, line, u"BlobLen", u"blob header");
        // BlobID is the blob table's key: the writer writes each one once.
        if (!ids.insert(blobId).second) RefuseLine(ex, u"A second blob with the same BlobId", line);
        CheckPayloadLength(ex, reader, line, blobLen, u"BlobLen");
        const ComPtr<Base64PayloadStream> payload =
            Base64PayloadStream::Create(reader, static_cast<std::uint32_t>(blobLen));
        // The text goes to the sink as it is read. A fault of the file is
        // named as such, whatever the sink made of the stream it ended: the
        // rest of the text is read, then the lines after it, then the text's
        // own checks, in the order a whole read of it would meet them.
        std::optional<TQComException> stored;
        try {
            sink.StoreBlob(blobId, inUse == 1 ? std::int16_t{-1} : std::int16_t{0}, payload.Get(),
                           payload->MaxBytes());
        } catch (TQComException& e) {
            stored = e;
        }
        const bool fault = payload->Truncated() || payload->NotBase64() || FAILED(payload->ReadFailure());
        if (stored && !fault) {
            stored->Record(TQ_HERE, stored->hr, u"Failed to restore the blob at line %llu: %ls",
                           static_cast<unsigned long long>(line.number), ShownLine(line.text));
            throw *stored;
        }
        payload->Drain();
        if (FAILED(payload->ReadFailure())) {
            ex.Check(payload->ReadFailure());
            ex.ThrowAt(TQ_HERE, u"Incomplete blob read at line %llu: %ls",
                       static_cast<unsigned long long>(line.number), ShownLine(line.text));
        }
        ReadPayloadEnd(ex, reader, line, u"Incomplete blob read", u"</Blob>", PayloadEnd::Exact);
        if (payload->NotBase64()) RefuseLine(ex, u"Blob text is not valid Base64", line);
        if (stored) throw *stored;
    });
}

}  // namespace tq

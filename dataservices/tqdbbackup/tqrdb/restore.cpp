// The restore of a current backup file: header, attribute section and blob
// section.
//
// A restore is all or nothing: the file is opened before anything is
// touched, and clearing, every insert and the fix-up run in one transaction
// that is committed only when the whole file was restored. A damaged file
// (an end tag missing, a length that does not fit the file, text that is not
// what the writer writes) is refused and the workspace stays as it was.
#include "dataservices/tqdbbackup/tqrdb/base64.h"
#include "dataservices/tqdbbackup/tqrdb/progress.h"
#include "dataservices/tqdbbackup/tqrdb/restorereading.h"
#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"
#include "diagnostics/tracedevice.h"

namespace tq {

namespace {

// Attributes renew their insert rowsets after this many inserts.
constexpr int kAttributeBatch = 5000;

}  // namespace

bool TQRDB::ReadHeader(itqXMLFileReader* reader, std::int32_t& version) {
    TQComException ex(u"TQRDB::ReadHeader", 0);
    bool found = false;
    RunRaising(ex, TQ_HERE, [&] {
        std::u16string line;
        line.reserve(1024);
        while (!found && !reader->IsEOF()) {
            bool tooLong = false;
            ex.Check(reader->ReadLineBounded(line, kMaxTagLine, tooLong));
            if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
            if (!IsTagLine(line, u"<Header ")) continue;
            if (tooLong) ex.ThrowHr(E_FAIL, u"Backup file header line too long: %ls...", line.substr(0, 64));
            version = RequiredNumber(ex, line, u"Version", u"backup file header");
            std::u16string value;
            MaxAID = 0;
            RenumberAttributeIDs = false;
            if (version == 121) {
                if (GetTagAttribute(line, u"MaxAID", value)) MaxAID = ParseDecimal(value);
            } else {
                RenumberAttributeIDs = version == 111;
            }
            found = true;
        }
    });
    return found;
}

HRESULT TQRDB::RestoreBackup(const std::u16string& path) {
    TQComException ex(u"TQRDB::RestoreBackup", 0);
    bool inTransaction = false;
    HRESULT hr = RunComMethod(ex, TQ_HERE, [&] {
        TracePrintf(kProgressBanner);
        TracePrintf("Starting restore of workspace. %ls\r\n", ProgressTimeText());

        // The file first: a path that cannot be opened changes nothing.
        ComPtr<itqXMLFileReader> reader;
        ex.Check(CreateXMLFileReader(path.c_str(), 0, reader.Put()));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);

        ex.Check(dataSource->BeginTransaction(false));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE, u"Failed to open the database");
        inTransaction = true;

        ex.Check(ClearTables());
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);

        ComPtr<db::ISession> session;
        ex.Check(db::OpenSession(dataSource.Get(), session));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE, u"Failed to open the database");

        std::int32_t version = 0;
        if (!ReadHeader(reader.Get(), version)) {
            // A file without a header holds no backup: emptying the workspace
            // for it would lose everything and call it a success.
            TracePrintf("Unable to read the specified file.\r\n");
            ex.ThrowHr(E_FAIL, u"Unable to read the specified file. No backup header was found in %ls", path);
        }

        bool done = false;
        if (version == 121 || version == 111) {
            Restore121(session.Get(), reader.Get());
            done = true;
        } else if (version == 131) {
            std::u16string line;
            line.reserve(1024);
            while (!reader->IsEOF()) {
                bool tooLong = false;
                ex.Check(reader->ReadLineBounded(line, kMaxTagLine, tooLong));
                if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
                if (IsTagLine(line, u"<Attributes>")) {
                    RestoreAttributes(session.Get(), reader.Get());
                    done = true;
                }
                if (IsTagLine(line, u"<Blobs>")) {
                    RestoreBlobs(session.Get(), reader.Get());
                    done = true;
                }
            }
        } else {
            TracePrintf(
                "This version of the backup utility does not support the version found in the backup "
                "file.\r\n");
            ex.ThrowHr(
                E_INVALIDARG,
                u"This version of the backup utility does not support the version found in the backup file.");
        }
        // Rows a backend wrote in bulk are all stored by now; those it left
        // out as duplicates are reported like the ones refused at once.
        ReportSkippedAttributes(session.Get(), version == 131);
        if (done) {
            TracePrintf("The Workspace Restore has successfully completed. %ls\r\n", ProgressTimeText());
            TracePrintf(kProgressBanner);
        }
        reader = nullptr;
        session = nullptr;

        ex.Check(AfterRestore());
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        inTransaction = false;
        ex.Check(dataSource->CommitTransaction());
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE, u"Failed to commit the restored workspace");
    });
    if (FAILED(hr)) {
        if (inTransaction) dataSource->AbortTransaction();
        TracePrintf("No restore performed.\r\n");
        ex.Leave();
    }
    return hr;
}

void TQRDB::RestoreAttributes(db::ISession* session, itqXMLFileReader* reader) {
    TQComException ex(u"TQRDB::RestoreAttributes", 0);
    RunRaising(ex, TQ_HERE, [&] {
        ComPtr<db::IRowset> attributeCommand, overflowCommand;
        OpenRestoreCmds(session, attributeCommand, overflowCommand);
        std::u16string line;
        line.reserve(1024);
        std::u16string datum;
        datum.reserve(4033);
        ComPtr<itqSequentialStream> stream;
        ex.Check(CreateSequentialStream(IID_itqSequentialStream, stream.PutVoid()));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);

        bool ended = false;
        while (!ended) {
            int count = 0;
            bool overflowUsed = false;
            while (true) {
                if (reader->IsEOF()) {
                    ex.ThrowHr(E_FAIL, u"The backup file ends before </Attributes>: the file is damaged");
                }
                bool tooLong = false;
                ex.Check(reader->ReadLineBounded(line, kMaxTagLine, tooLong));
                if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
                if (IsTagLine(line, u"</Attributes>")) {
                    ended = true;
                    break;
                }
                if (IsTagLine(line, u"<Attribute ")) {
                    if (tooLong) ex.ThrowHr(E_FAIL, u"Attribute header too long: %ls...", line.substr(0, 64));
                    overflowUsed = RestoreAttribute(attributeCommand.Get(), overflowCommand.Get(),
                                                    stream.Get(), line, reader, datum);
                    ++count;
                }
                if (count > kAttributeBatch || overflowUsed) break;
            }
            if (!ended) {
                db::CloseRowset(attributeCommand);
                db::CloseRowset(overflowCommand);
                OpenRestoreCmds(session, attributeCommand, overflowCommand);
            }
        }
        db::CloseRowset(attributeCommand);
        db::CloseRowset(overflowCommand);
    });
}

bool TQRDB::RestoreAttribute(db::IRowset* attributeCommand, db::IRowset* overflowCommand,
                             itqSequentialStream* stream, const std::u16string& line,
                             itqXMLFileReader* reader, std::u16string& datum) {
    TQComException ex(u"TQRDB::RestoreAttribute", 0);
    bool overflowUsed = false;
    RunRaising(ex, TQ_HERE, [&] {
        AttributeHeader h;
        ReadAttributeHeader(ex, line, !RenumberAttributeIDs, h);
        ReadDatum(ex, reader, line, h.datumLen, datum);
        overflowUsed = StoreDatum(attributeCommand, overflowCommand, stream, h.oid, h.name, h.caseId,
                                  h.attributeId, datum, line);
    });
    return overflowUsed;
}

void TQRDB::RestoreBlobs(db::ISession* session, itqXMLFileReader* reader) {
    TQComException ex(u"TQRDB::RestoreBlobs", 0);
    RunRaising(ex, TQ_HERE, [&] {
        ComPtr<db::IRowset> blobCommand;
        OpenBlobCmd(session, blobCommand);
        std::u16string line;
        line.reserve(1024);
        std::u16string text;
        text.reserve(4033);
        while (true) {
            if (reader->IsEOF())
                ex.ThrowHr(E_FAIL, u"The backup file ends before </Blobs>: the file is damaged");
            bool tooLong = false;
            ex.Check(reader->ReadLineBounded(line, kMaxTagLine, tooLong));
            if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
            if (IsTagLine(line, u"</Blobs>")) break;
            if (!IsTagLine(line, u"<Blob ")) continue;
            if (tooLong) ex.ThrowHr(E_FAIL, u"Blob header too long: %ls...", line.substr(0, 64));
            ComPtr<itqByteSequentialStream> bytes;
            ex.Check(CreateByteSequentialStream(IID_itqByteSequentialStream, bytes.PutVoid()));
            if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
            RestoreBlob(blobCommand.Get(), bytes.Get(), line, reader, text);
            db::CloseRowset(blobCommand);
            OpenBlobCmd(session, blobCommand);
        }
        db::CloseRowset(blobCommand);
    });
}

void TQRDB::RestoreBlob(db::IRowset* blobCommand, itqByteSequentialStream* bytes, const std::u16string& line,
                        itqXMLFileReader* reader, std::u16string& text) {
    TQComException ex(u"TQRDB::RestoreBlob", 0);
    RunRaising(ex, TQ_HERE, [&] {
        const std::int32_t blobId = RequiredNumber(ex, line, u"BlobId", u"blob header");
        const std::int32_t inUse = RequiredNumber(ex, line, u"InUse", u"blob header");
        const std::int32_t blobLen = RequiredNumber(ex, line, u"BlobLen", u"blob header");

        ReadPayload(ex, reader, line, blobLen, text, u"Incomplete blob read: %ls", u"</Blob>", u"BlobLen");
        if (!IsCanonicalBase64(text.data(), text.size()))
            ex.ThrowHr(E_FAIL, u"Blob text is not valid Base64: %ls", line);

        // Decoded block by block (2016 characters into 1512 bytes) straight
        // into the stream.
        ComPtr<ISequentialStream> input;
        ex.Check(bytes->QueryInterface(IID_ISequentialStream, input.PutVoid()));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        std::vector<unsigned char> out;
        out.reserve(1512);
        for (std::size_t pos = 0; pos < text.size(); pos += 2016) {
            out.clear();
            const std::size_t n = std::min<std::size_t>(2016, text.size() - pos);
            Base64DecodeGroups(text.data() + pos, n, out);
            std::uint32_t written = 0;
            if (!out.empty()) input->Write(out.data(), static_cast<std::uint32_t>(out.size()), &written);
        }
        InsertBlob(blobCommand, blobId, inUse == 1 ? std::int16_t{-1} : std::int16_t{0}, input.Get(),
                   static_cast<std::uint64_t>(bytes->GetLength()));
    });
}

}  // namespace tq

// The verify of a backup file: the restore's own reading, with a sink that
// counts what a restore would store instead of inserting it. No workspace is
// opened or touched, so what depends on a workspace (its overflow size, the
// rows it would refuse as duplicates, its database's own failures) is not
// part of the verdict.
#include "dataservices/tqdbbackup/tqrdb/backuppath.h"
#include "dataservices/tqdbbackup/tqrdb/checksumcheck.h"
#include "dataservices/tqdbbackup/tqrdb/datumstorage.h"
#include "dataservices/tqdbbackup/tqrdb/engine.h"
#include "dataservices/tqdbbackup/tqrdb/restorereading.h"
#include "platform/dataaccess/streams.h"

namespace tq {

namespace {

class CountingSink final : public RestoreSink {
  public:
    explicit CountingSink(VerifyReport& report) : report_(report) {}

    void BeginAttributes(bool) override {}
    void EndAttributes() override {}
    void StoreDatum(std::int32_t, std::u16string_view, std::int32_t, std::int32_t attributeId, Utf8Text datum,
                    std::u16string_view) override {
        if (DatumNeedsOverflow(datum)) ++report_.overflowDatums;
        Stored(attributeId);
    }
    void InsertAttribute(std::int32_t oid, std::u16string_view name, std::int32_t caseId,
                         std::int32_t attributeId, Utf8Text text) override {
        // The one check of the insert that depends on the file alone.
        std::size_t bytes = 0;
        if (text.units - DatumASplit(text, bytes) > db::kDatumWidth) {
            TQComException ex(u"TQRDB::InsertAttribute", 0);
            ex.ThrowHr(
                E_FAIL,
                u"Attribute datum does not fit the attribute row (%ld characters): OID: %ld, Attribute: %ls, "
                u"CaseID: %ld",
                static_cast<long>(text.units), oid, VisibleText(name), caseId);
        }
        Stored(attributeId);
    }
    // A datum longer than the row holds always goes to overflow rows.
    bool CountsLongDatums() const override { return true; }
    void LongDatumRead(std::int32_t attributeId) override {
        ++report_.overflowDatums;
        Stored(attributeId);
    }
    void BeginBlobs() override {}
    void EndBlobs() override {}
    void StoreBlob(std::int32_t, std::int16_t, ISequentialStream* bytes, std::uint64_t) override {
        ++report_.blobs;
        // Decoded a piece at a time and counted, as an insert would read it.
        std::vector<unsigned char> piece(db::PieceBytes());
        while (true) {
            std::uint32_t got = 0;
            const HRESULT hr = bytes->Read(piece.data(), static_cast<std::uint32_t>(piece.size()), &got);
            report_.blobBytes += got;
            if (FAILED(hr)) {
                TQComException ex(u"TQRDB::VerifyBlob", 0);
                ex.ThrowHr(hr, u"The blob text could not be read");
            }
            if (hr == S_FALSE || got < piece.size()) break;
        }
    }

  private:
    // As a stored row does, it raises MaxAID, from which the legacy restore
    // takes its new AttributeIDs.
    void Stored(std::int32_t attributeId) {
        ++report_.attributes;
        if (attributeId > MaxAID) MaxAID = attributeId;
    }
    VerifyReport& report_;
};

}  // namespace

HRESULT TQRDBEngine::VerifyBackup(const std::u16string& path, VerifyReport& report) {
    TQComException ex(u"TQRDB::VerifyBackup", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        report = VerifyReport{};
        ComPtr<itqXMLFileReader> reader;
        const bool fromStandardInput = path == kStandardStream;
        const std::u16string name = fromStandardInput ? u"standard input" : path;
        ex.CheckAt(TQ_HERE, CreateXMLFileReader(name.c_str(), fromStandardInput ? kXmlReadStandardInput : 0,
                                                reader.Put()));
        report.compressed = reader->IsCompressed();
        ChecksumCheck checksum;
        checksum.Begin(ex, reader.Get(), path, fromStandardInput);
        CountingSink sink(report);
        ReadBackupFile(reader.Get(), sink, name, report.version);
        checksum.End(ex, reader.Get());
        report.checksumMatched = checksum.Matched();
        report.sha256 = checksum.Digest();
        report.endMarked = reader->IsEndMarked();
        report.framesWithoutChecksum = reader->FramesWithoutChecksum();
        // A pipe's size is what it gave.
        if (!reader->GetFileSize(report.fileBytes)) report.fileBytes = reader->BytesRead();
    });
}

}  // namespace tq

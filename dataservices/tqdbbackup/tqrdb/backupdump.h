// Writing the sections of one backup file from the workspace's tables,
// inside the backup's read transaction: the header, the attributes in the
// order of their key and the blobs in the order of theirs. SaveBackup
// (backup.cpp) opens the file and the transaction around it and commits
// both.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "diagnostics/tqcomexception.h"
#include "globalinclude/tqxmlutils/tqxmlwriter.h"
#include "platform/dataaccess/dataaccess.h"
#include "platform/ui/progress.h"

namespace tq {

// The line a backup that failed ends a stream with (a file is discarded
// instead): every reader of this program refuses it, wherever it stands.
constexpr const char16_t* kFailedBackupLine =
    u"<BackupFailed Reason=\"the backup failed before it was complete: this is not a whole backup\"/>";
constexpr const char16_t* kFailedBackupTag = u"<BackupFailed";

class BackupDump {
  public:
    // dbmsKind (kDbms...) picks the attribute order's collation; warnings
    // counts the missing overflow rows reported and skipped.
    BackupDump(std::int32_t dbmsKind, int& warnings);
    BackupDump(const BackupDump&) = delete;
    BackupDump& operator=(const BackupDump&) = delete;

    // Learns whether the attribute names' own collation sorts them by their
    // bytes; run before the read transaction (a statement that fails in it
    // would end it on a server). A failure keeps the explicit collation.
    void ProbeAttributeOrder(db::ISession* session);
    // Writes the header and both sections; progress, when given, advances
    // by one for each row written. Raises TQComException on failure. The
    // blob table is tried before the first byte is written: a table that
    // cannot be read fails the backup while nothing has gone out yet.
    void Write(db::ISession* session, itqXMLFileWriter* writer, ui::ProgressScope* progress);
    // What Write wrote: attribute elements and blob elements.
    std::uint64_t Attributes() const { return attributesDone_; }
    std::uint64_t Blobs() const { return rowsDone_ - attributesDone_; }

  private:
    void ProbeBlobTable(db::ISession* session);
    // The parts of a backup; each raises TQComException on failure.
    void WriteHeader(db::ISession* session, itqXMLFileWriter* writer);
    void DumpObjectAttributes(db::ISession* session, itqXMLFileWriter* writer);
    void DumpBlobElements(db::ISession* session, itqXMLFileWriter* writer);

    // The collation clause that makes the attribute walk sort names by
    // their bytes (empty where the column sorts so already).
    std::u16string AttributeOrderCollation() const;

    // The overflow row id, ready to fetch: the prepared lookup where the
    // backend has it, else none (the caller opens a command of its own). A
    // failure of the prepared lookup is returned, with its error object.
    HRESULT OverflowRow(db::ISession* session, std::int32_t id, ComPtr<db::IRowset>& rowset);
    // Each piece of an overflow reference, in order, as the backend's UTF-8
    // (a row, or a part of one that ends on a whole character). A missing
    // row or NULL Datum is reported to the user and skipped; report false:
    // skipped without a word (an earlier pass over the same rows reported it).
    void ForEachOverflowPiece(db::ISession* session, std::u16string_view reference,
                              const std::function<void(std::string_view)>& piece, bool report = true);
    // Writes the element of an attribute whose datum lies in overflow rows,
    // without holding the datum; name is the attribute's name as the file
    // gives it.
    void WriteOverflowAttribute(db::ISession* session, itqXMLFileWriter* writer,
                                const db::AttributeRowUtf8& row, std::string_view name, std::string& element);

    void RowDone() {
        if (progress_) progress_->Update(++rowsDone_);
    }

    const std::int32_t dbmsKind_;
    int& warnings_;
    bool attributeNamesSortAsBytes_ = false;

    // The overflow row lookup, prepared once for all the rows where the
    // backend can run a command again with another value.
    ComPtr<db::IRowset> overflowLookup_;
    bool overflowLookupTried_ = false;

    // A long datum's text kept from the pass that counts it, when it is
    // short enough to keep.
    std::string keptText_;
    std::string pieceText_;  // a piece of text that AsUtf8Text had to convert

    // How far the backup is, in rows written (attributes, blobs).
    ui::ProgressScope* progress_ = nullptr;
    std::uint64_t rowsDone_ = 0;
    std::uint64_t attributesDone_ = 0;
};

}  // namespace tq

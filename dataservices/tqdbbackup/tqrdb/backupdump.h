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

class BackupDump {
  public:
    // dbmsKind (kDbms...) picks the attribute order's collation;
    // textPassThrough copies text the backend gives as UTF-8 straight into
    // the file; warnings counts the missing overflow rows reported and
    // skipped.
    BackupDump(std::int32_t dbmsKind, bool textPassThrough, int& warnings);
    BackupDump(const BackupDump&) = delete;
    BackupDump& operator=(const BackupDump&) = delete;

    // Learns whether the attribute names' own collation sorts them by their
    // bytes; run before the read transaction (a statement that fails in it
    // would end it on a server). A failure keeps the explicit collation.
    void ProbeAttributeOrder(db::ISession* session);
    // Writes the header and both sections; progress, when given, advances
    // by one for each row written. Raises TQComException on failure.
    void Write(db::ISession* session, itqXMLFileWriter* writer, ui::ProgressScope* progress);

  private:
    // The parts of a backup; each raises TQComException on failure.
    void WriteHeader(db::ISession* session, itqXMLFileWriter* writer);
    void DumpObjectAttributes(db::ISession* session, itqXMLFileWriter* writer);
    void DumpBlobElements(db::ISession* session, itqXMLFileWriter* writer);

    // The collation clause that makes the attribute walk sort names by
    // their bytes (empty where the column sorts so already).
    std::u16string AttributeOrderCollation() const;

    void LoadDatumOverflows(db::ISession* session, std::u16string_view reference, std::u16string& datum);
    // The overflow row id, ready to fetch: the prepared lookup where the
    // backend has it, else none (the caller opens a command of its own). A
    // failure of the prepared lookup is returned, with its error object.
    HRESULT OverflowRow(db::ISession* session, std::int32_t id, ComPtr<db::IRowset>& rowset);
    // Each piece of an overflow reference, in order: its text as the
    // backend gave it (UTF-8 view, or a UTF-16 stream). A missing row or NULL
    // Datum is reported to the user and skipped.
    // report false: a missing row is skipped without a word (an earlier
    // pass over the same rows reported it).
    void ForEachOverflowPiece(db::ISession* session, std::u16string_view reference,
                              const std::function<void(const std::string_view*, ISequentialStream*)>& piece,
                              bool report = true);
    bool AssembleDatumUtf8(db::ISession* session, const db::AttributeRowUtf8& row, std::string& datum8,
                           std::size_t& units, std::u16string& datum, bool report = true);
    // Writes the element of an attribute whose datum lies in overflow rows
    // that the backend gives as UTF-8, without holding the datum: one pass
    // over the rows counts its length, a second writes it row by row. False,
    // with nothing written, when a row's text does not pass through as it
    // is (the first pass has then reported missing rows).
    bool WriteOverflowAttribute(db::ISession* session, itqXMLFileWriter* writer,
                                const db::AttributeRowUtf8& row, std::string& element);

    void RowDone() {
        if (progress_) progress_->Update(++rowsDone_);
    }

    const std::int32_t dbmsKind_;
    const bool textPassThrough_;
    int& warnings_;
    bool attributeNamesSortAsBytes_ = false;

    // The overflow row lookup, prepared once for all the rows where the
    // backend can run a command again with another value.
    ComPtr<db::IRowset> overflowLookup_;
    bool overflowLookupTried_ = false;

    // A long datum's text kept from the pass that counts it, when it is
    // short enough to keep.
    std::string keptText_;

    // How far the backup is, in rows written (attributes, blobs).
    ui::ProgressScope* progress_ = nullptr;
    std::uint64_t rowsDone_ = 0;
};

}  // namespace tq

/*
 * Begin clears the state of any earlier file. Unless the input is standard input, it takes the
 * expected hex digest from the checksum file and starts the reader's digest. End reads the rest of
 * the file. Only when an expected digest was stored does End compare it with the reader's digest
 * and set matched_. An absent checksum file leaves expected_ empty, so End checks nothing.
 */
#include "dataservices/tqdbbackup/tqrdb/checksumcheck.h"

#include "platform/crt/checksumfile.h"

namespace tq {

void ChecksumCheck::Begin(TQComException& ex, itqXMLFileReader* reader, const std::u16string& path,
                          bool standardInput) {
    path_ = path;
    expected_.clear();
    digest_.clear();
    matched_ = false;
    if (standardInput) return;
    const ChecksumFileContent content = ReadChecksumFile(path);
    if (content.status == ChecksumFileContent::Status::Absent) return;
    if (content.status == ChecksumFileContent::Status::Unreadable)
        ex.ThrowHr(E_FAIL, u"The checksum file %ls cannot be used: %hs", ChecksumFilePath(path),
                   content.problem.c_str());
    expected_ = content.hexDigest;
    ex.CheckAt(TQ_HERE, reader->StartDigest());
}

void ChecksumCheck::End(TQComException& ex, itqXMLFileReader* reader) {
    ex.CheckAt(TQ_HERE, reader->ReadToEnd());
    // ReadToEnd runs before this test, so the file is read to its end even when there is no digest
    // to compare.
    if (expected_.empty()) return;
    digest_ = reader->Digest();
    if (digest_ != expected_)
        ex.ThrowHr(E_FAIL,
                   u"%ls does not match its checksum file %ls: the file has changed since it was written (or "
                   u"the checksum file is that of an earlier backup of the same name)",
                   path_, ChecksumFilePath(path_));
    matched_ = true;
}

}  // namespace tq

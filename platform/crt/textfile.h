// UTF-8 text files as the program's text-mode streams see them: UTF-16 units
// in memory, UTF-8 with a byte order mark on disk, LF in memory and CR LF on
// disk.
//
// Both classes are buffered in large blocks (backup files run to gigabytes)
// and report failures as errno values, which callers turn into HRESULTs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/crt/backgrounddigest.h"
#include "platform/crt/backgroundsync.h"
#include "platform/crt/checksumfile.h"
#include "platform/crt/pendingfile.h"
#include "platform/crt/zstdstream.h"

namespace tq {

// The error a write reports when the system stored fewer bytes than asked
// without giving an error code. Not an errno value.
constexpr int kShortWriteNoError = -1;

// What Utf8TextReader::Open reports for a device, a pipe or a socket: text
// that may never end is no file to read. Not an errno value.
constexpr int kNotRegularFile = -2;

// Writes a new UTF-8 text file (the "wt,ccs=UTF-8" stream): the byte order
// mark first, then the UTF-16 units given, with each LF stored as CR LF (a lone
// CR stays a lone CR). A surrogate pair becomes its 4-byte form even when its
// two halves come in two Write calls; an unpaired surrogate is stored as the
// 3-byte form of its unit, so the reader gives the same unit back.
//
// A failure is sticky: once a write to the file has failed, every later Write,
// Flush and Close reports the same error, since the text after it would no
// longer follow what is on disk.
//
// Text is encoded into a block on the caller's thread; full blocks are
// written to the file by a thread of the writer's own while the caller goes
// on, so a failure shows at the next hand-over, Flush or Close. A compressed
// file goes through the encoder there: frames of a few megabytes, each with
// its checksum, compressed on the encoder's threads while the caller's core
// keeps encoding text.
//
// Where asked, the SHA-256 of the bytes as they go to the file (compressed,
// for a compressed file) is computed on the way, on a thread of its own
// (BackgroundDigest): the file is never read back for it.
class Utf8TextWriter : private ByteSink {
  public:
    // Each hand-over wakes the writing thread, and a wake-up costs tens of
    // microseconds on a virtual machine: blocks of a megabyte make a
    // few hundred of them per backup where blocks of 256 KB made thousands,
    // and give the disk's short stalls room before the caller waits.
    static constexpr std::size_t kDefaultBufferBytes = 1024 * 1024;

    // syncStepBytes: how much of a pending file is written between two
    // requests, from a thread of its own, to make it durable (BackgroundSync).
    explicit Utf8TextWriter(std::size_t bufferBytes = kDefaultBufferBytes,
                            std::uint64_t syncStepBytes = BackgroundSync::kDefaultStepBytes);
    ~Utf8TextWriter();  // closes the file; call Close to learn about a failure
    Utf8TextWriter(const Utf8TextWriter&) = delete;
    Utf8TextWriter& operator=(const Utf8TextWriter&) = delete;

    // Creates the file, or empties an existing one, closing any file open
    // before. Returns 0 or errno.
    int Open(std::u16string_view path, bool compress = false);
    bool IsOpen() const { return fd_ >= 0; }

    // Creates a file that takes the place of target only at Commit (see
    // PendingFile); closed without Commit, it leaves nothing behind. With
    // checksumFile, Commit puts the checksum file (checksumfile.h) beside it.
    int OpenPending(std::u16string_view target, bool compress = false, bool checksumFile = false);

    // Writes into an open descriptor (standard output, a pipe) through a
    // duplicate of it, which Close and Commit close. With digest, the bytes'
    // SHA-256 is computed on the way (Digest). Returns 0 or errno.
    int OpenDescriptor(int fd, bool compress = false, bool digest = false);
    // Writes out the rest and puts the file in place of the target, then
    // its checksum file in place of the one there: a crash between the two
    // renames leaves the new file beside the checksum file of the one it
    // replaced (or none). Returns 0 or the failure (ChecksumFileFailed tells
    // when the file is in place and its checksum file is not); the file is
    // closed either way.
    int Commit();
    bool ChecksumFileFailed() const { return checksumFileFailed_; }

    // Ends a stream that is not whole and closes it: what was given is
    // written out, but a compressed stream gets no closing frame, so every
    // reader refuses it. A file waiting for Commit is discarded, as Close
    // does. Returns 0 or the failure.
    int Abandon();

    // After a Close or Commit of a file opened with a digest: the SHA-256 of
    // the bytes written, in lowercase hex; else empty.
    const std::string& Digest() const { return digest_; }

    // True when the text given so far ends with an LF, or none was given.
    bool AtLineStart() const { return lastUnit_ == u'\n'; }

    // Stores count units. Returns 0, errno, or kShortWriteNoError when a full
    // buffer could not be written to the file.
    int Write(const char16_t* units, std::size_t count);

    // Stores text that is already UTF-8, byte for byte apart from LF, which
    // becomes CR LF as in Write. The bytes must be what Write would make of
    // their units: well-formed UTF-8 without the 3-byte forms of surrogates
    // (Utf8Utf16Length tells). A high surrogate still waiting for its pair is
    // written first as its 3-byte form, as Write does before a unit that
    // is not a low surrogate.
    int WriteUtf8(const char* bytes, std::size_t count);

    // Writes out everything given so far; with sync, also waits until the
    // system has it on the disk. A high surrogate still waiting for its pair
    // is written as its 3-byte form: nothing given stays behind.
    int Flush(bool sync);

    // Writes out the rest and closes the file. Returns 0, or the failure that
    // stopped writing (again, when an earlier call reported it already).
    int Close();

  private:
    int Start(int fd, bool compress, bool digest);  // a file opened: the byte order mark first
    void Reset();                                   // no file
    // ByteSink: the file's bytes as they go to it (encoded, compressed).
    int Put(const unsigned char* bytes, std::size_t count) override;
    // Writes out the rest; frame: with the end mark of a compressed file.
    int CloseStream(ZstdFlush flush);
    int PutPendingHigh();
    int Drain();
    void AskWriteback();  // starts the disk on what has piled up
    // Gives the encoded block to the worker; 0 or the failure. A flush of a
    // compressed file is handed over even without a block.
    int HandOver(ZstdFlush flush = ZstdFlush::None);
    int Finish();    // writes out the rest and closes the compressed frame
    int WaitIdle();  // waits until the worker is done; 0 or the failure
    void StopWorker();
    void Work();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread worker_;
    bool busy_ = false;  // the worker has a block to write
    bool stop_ = false;

    int fd_ = -1;
    PendingFile pending_;     // open when the file waits for Commit
    BackgroundSync durable_;  // follows a pending file, which ends with a sync
    std::size_t capacity_;
    std::unique_ptr<unsigned char[]> buffer_;  // filled by the caller
    std::size_t used_ = 0;
    std::unique_ptr<unsigned char[]> spare_;  // written out by the worker
    std::size_t spareUsed_ = 0;
    std::uint64_t written_ = 0;          // bytes the worker has written to the file
    std::uint64_t writebackFrom_ = 0;    // where the system has not been asked to write back yet
    ZstdEncoder encoder_;                // active for a compressed file; used by the worker
    ZstdFlush flush_ = ZstdFlush::None;  // what the worker does after the spare block
    char16_t pendingHigh_ = 0;           // a high surrogate whose pair may come with the next Write
    char16_t lastUnit_ = u'\n';          // the last unit given
    std::atomic<int> error_{0};
    BackgroundDigest hashing_;  // fed by the worker with the bytes it writes
    std::string digest_;        // the result, once the file is closed
    std::u16string target_;     // of a pending file with a checksum file
    bool checksumFile_ = false;
    bool checksumFileFailed_ = false;
};

// Reads a UTF-8 text file (the "rt,ccs=UTF-8" stream): UTF-8 to UTF-16 units,
// a byte order mark at the start dropped, CR LF delivered as LF (also when the
// pair is split between two blocks of the file), a lone CR delivered as is,
// and each byte that is not valid UTF-8 delivered as U+FFFD.
//
// End-of-file and error indicators behave as C stdio's: the end-of-file
// indicator is set only by a read that meets the end, so it is still clear
// after a read that took exactly the last units of the file.
class Utf8TextReader {
  public:
    static constexpr std::size_t kDefaultBlockBytes = 128 * 1024;
    static constexpr std::size_t kMinBlockBytes = 8;

    explicit Utf8TextReader(std::size_t blockBytes = kDefaultBlockBytes);
    ~Utf8TextReader();
    Utf8TextReader(const Utf8TextReader&) = delete;
    Utf8TextReader& operator=(const Utf8TextReader&) = delete;

    // Opens the file for reading, closing any file open before. A folder is
    // refused with EISDIR, anything else but a regular file with
    // kNotRegularFile (a pipe is not waited on). Returns 0 or errno.
    int Open(std::u16string_view path);
    // Reads from an open descriptor (standard input, a pipe) through a
    // duplicate of it, which Close closes; anything it gives is read, and
    // its size is not known. Returns 0 or errno.
    int OpenDescriptor(int fd);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // True when the file's bytes are a zstd frame: they are decoded on the
    // way in, and a frame that cannot be decoded is a read error
    // (kCompressedDataDamaged), as is a stream whose end mark is missing or
    // does not match (kCompressedStreamIncomplete).
    bool Compressed() const { return decoder_ != nullptr; }
    // For a compressed file: whether it began with the end mark's opening
    // frame, and how many of its zstd frames so far carry no checksum.
    bool EndMarked() const { return decoder_ && decoder_->EndMarked(); }
    std::uint64_t FramesWithoutChecksum() const { return decoder_ ? decoder_->FramesWithoutChecksum() : 0; }

    // Computes the SHA-256 of the file's bytes as they are read (as stored),
    // on a thread of its own. Only before anything is read. Returns 0 or
    // errno.
    int StartDigest();
    // Reads the rest of the file without handing it out (decoding it, for a
    // compressed file). Returns 0 at its end, or the read's failure.
    int ReadToEnd();
    // After ReadToEnd: the SHA-256 of every byte of the file, in lowercase
    // hex; empty without StartDigest.
    std::string Digest() { return hashing_.Finish(); }
    // The size of the file when it was opened (compressed, as stored), when
    // it has one (a pipe has none).
    bool SizeKnown() const { return sizeKnown_; }
    std::uint64_t Size() const { return size_; }

    bool Eof() const { return eof_; }
    bool Error() const { return error_ != 0; }
    int ErrorCode() const { return error_; }

    // Reads up to count units, whatever lines they span. Returns the number
    // read; fewer than count only at the end of the file or after an error.
    std::size_t Read(char16_t* out, std::size_t count);

    // Read for a caller that takes UTF-8: reads up to count units and
    // appends them to out as UTF-8 (what Utf16ToUtf8 makes of them), as long
    // as the file's bytes give them as they are: CR LF and a lone CR are
    // handled as Read does, and everything else must be well-formed UTF-8
    // without a surrogate's 3-byte form. Stops before anything else (a byte
    // Read would make U+FFFD, a surrogate's 3-byte form, a pair of which only
    // one unit fits in count, a character cut by the end of the file) and
    // leaves it unread, so that Read goes on exactly where this stopped.
    // Returns the number of units taken.
    std::size_t ReadUtf8(std::string& out, std::size_t count);

    // Reads units up to and including the next LF, at most count of them
    // (fgetws without the terminator). Returns the number read.
    std::size_t ReadLine(char16_t* out, std::size_t count);

    // The bytes of the file from the read position to its end (by the size
    // the file had when it was opened): never fewer than the units still to
    // be read, so a caller can bound what it allocates for text the file
    // announces. For a compressed file, the most its rest can decode to; for
    // a pipe, the largest number there is.
    int RemainingBytes(std::uint64_t& bytes) const;

    // Bytes taken from the file so far (a little ahead of the text
    // delivered; for a compressed file, compressed bytes).
    std::uint64_t BytesRead() const { return sourceBytes_; }

  private:
    std::size_t Decode(char16_t* out, std::size_t count, bool stopAfterLf);
    // ReadUtf8 checks stretches of at least this many bytes in bulk.
    static constexpr std::size_t kBulkUnits = 64;
    bool Refill();
    // Reads up to count bytes of text (decoded, for a compressed file) into
    // out: the count, 0 at the end, or -1 with error_ set.
    long ReadSource(unsigned char* out, std::size_t count);
    void Begin(int fd);  // the state of a file just opened

    int fd_ = -1;
    std::size_t block_;
    std::unique_ptr<unsigned char[]> raw_;
    std::size_t pos_ = 0;            // next byte to decode
    std::size_t end_ = 0;            // end of the bytes read into raw_
    std::uint64_t fileOffset_ = 0;   // bytes of text read so far
    std::uint64_t sourceBytes_ = 0;  // bytes read from the file so far
    std::uint64_t size_ = 0;         // the file's size when it was opened
    bool sizeKnown_ = false;
    std::unique_ptr<ZstdDecoder> decoder_;  // only for a compressed file
    std::string prefix_;                    // bytes of a pipe read to recognise a frame, not decoded yet
    bool bomChecked_ = false;
    bool highDelivered_ = false;  // the pair at pos_ has given its first unit only
    bool eof_ = false;
    int error_ = 0;
    std::u16string scratch_;  // units of one decoded character
    BackgroundDigest hashing_;
};

}  // namespace tq

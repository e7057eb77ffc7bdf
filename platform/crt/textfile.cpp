#include "platform/crt/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/crt/files.h"
#include "platform/crt/utf.h"
#include "platform/crt/utf8runs.h"

namespace tq {

namespace {

constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};

// Bytes written between two requests to the system to start writing them
// to the disk.
constexpr std::uint64_t kWritebackBytes = 8u << 20;

// The 2- or 3-byte form of a unit that is not ASCII (an unpaired surrogate
// included).
unsigned char* PutUnit(unsigned char* out, char16_t c) {
    if (c < 0x800) {
        *out++ = static_cast<unsigned char>(0xC0 | (c >> 6));
        *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<unsigned char>(0xE0 | (c >> 12));
        *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
    return out;
}

unsigned char* PutPair(unsigned char* out, char16_t high, char16_t low) {
    const char32_t cp = CodePointOfPair(high, low);
    *out++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
    *out++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return out;
}

}  // namespace

// ---- Utf8TextWriter ----

Utf8TextWriter::Utf8TextWriter(std::size_t bufferBytes, std::uint64_t syncStepBytes)
    : durable_(syncStepBytes), capacity_(std::max<std::size_t>(bufferBytes, 64)) {}

Utf8TextWriter::~Utf8TextWriter() {
    Close();
    StopWorker();
}

void Utf8TextWriter::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return busy_ || stop_; });
        if (!busy_) return;
        lock.unlock();
        // Only this thread touches the spare block while busy_ is set.
        if (!error_) Drain();
        spareUsed_ = 0;
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

int Utf8TextWriter::WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    return error_;
}

int Utf8TextWriter::HandOver(ZstdFlush flush) {
    if (int err = WaitIdle()) return err;
    if (used_ == 0 && (flush == ZstdFlush::None || !encoder_.Active())) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(buffer_, spare_);
        spareUsed_ = used_;
        used_ = 0;
        flush_ = flush;
        busy_ = true;
        if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
    }
    changed_.notify_all();
    return 0;
}

void Utf8TextWriter::StopWorker() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
    stop_ = false;
}

int Utf8TextWriter::Open(std::u16string_view path, bool compress) {
    Close();
    std::string native;
    if (int err = ToNativePath(path, native)) return err;
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    if (int err = Start(fd, compress, false)) {
        ::close(fd);
        return err;
    }
    return 0;
}

int Utf8TextWriter::OpenDescriptor(int fd, bool compress, bool digest) {
    Close();
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errno;
    if (int err = Start(own, compress, digest)) {
        ::close(own);
        return err;
    }
    return 0;
}

int Utf8TextWriter::Start(int fd, bool compress, bool digest) {
    if (!buffer_) buffer_ = std::make_unique<unsigned char[]>(capacity_);
    if (!spare_) spare_ = std::make_unique<unsigned char[]>(capacity_);
    encoder_.Reset();
    hashing_.Abandon();
    digest_.clear();
    checksumFileFailed_ = false;
    lastUnit_ = u'\n';
    if (compress) {
        if (int err = encoder_.Begin()) return err;
    }
    if (digest) {
        if (int err = hashing_.Start()) return err;
    }
    fd_ = fd;
    error_ = 0;
    pendingHigh_ = 0;
    written_ = 0;
    writebackFrom_ = 0;
    std::memcpy(buffer_.get(), kBom, sizeof kBom);
    used_ = sizeof kBom;
    return 0;
}

void Utf8TextWriter::Reset() {
    encoder_.Reset();
    hashing_.Abandon();
    checksumFile_ = false;
    target_.clear();
    fd_ = -1;
    used_ = 0;
    pendingHigh_ = 0;
    error_ = 0;
}

int Utf8TextWriter::OpenPending(std::u16string_view target, bool compress, bool checksumFile) {
    Close();
    if (int err = pending_.Create(target)) return err;
    if (int err = Start(pending_.Fd(), compress, checksumFile)) {
        pending_.Discard();
        return err;
    }
    checksumFile_ = checksumFile;
    target_ = target;
    durable_.Start(pending_.Fd());
    return 0;
}

int Utf8TextWriter::Commit() {
    if (fd_ < 0) return EBADF;
    if (!pending_.IsOpen()) return Close();
    int result = Finish();
    // A sync that failed on the way fails the file, though the last one may not hear of it.
    const int synced = durable_.Stop();
    if (result == 0) result = synced;
    PendingChecksumFile checksum;
    if (result == 0 && checksumFile_) {
        digest_ = hashing_.Finish();
        // Whole and on disk before the file takes its place.
        result = digest_.empty() ? ENOMEM : checksum.Create(target_, digest_);
    }
    if (result == 0) result = pending_.Commit();  // discards the file when it fails
    if (result == 0 && checksum.IsOpen()) {
        result = checksum.Commit();
        checksumFileFailed_ = result != 0;
    }
    pending_.Discard();
    Reset();
    return result;
}

int Utf8TextWriter::Put(const unsigned char* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd_, bytes + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return kShortWriteNoError;
        done += static_cast<std::size_t>(n);
    }
    hashing_.Add(bytes, count);
    written_ += done;
    return 0;
}

// Runs on the worker: writes the spare block out.
int Utf8TextWriter::Drain() {
    const std::uint64_t before = written_;
    if (encoder_.Active()) {
        if (int err = encoder_.Put(*this, spare_.get(), spareUsed_, flush_)) return error_ = err;
    } else if (int err = Put(spare_.get(), spareUsed_)) {
        return error_ = err;
    }
    // Asks the system to start writing what has piled up, without waiting:
    // the disk works while the file is made, and the sync that ends it waits
    // for the last few megabytes instead of the whole file. Files the call
    // does not apply to (a pipe) just do without.
    if (written_ != before) AskWriteback();
    return 0;
}

void Utf8TextWriter::AskWriteback() {
    durable_.Written(written_);
    if (written_ - writebackFrom_ >= kWritebackBytes) {
        ::sync_file_range(fd_, static_cast<off64_t>(writebackFrom_),
                          static_cast<off64_t>(written_ - writebackFrom_), SYNC_FILE_RANGE_WRITE);
        writebackFrom_ = written_;
    }
}

int Utf8TextWriter::Write(const char16_t* units, std::size_t count) {
    if (fd_ < 0) return EBADF;
    if (int err = error_.load()) return err;  // sticky: nothing more follows a failure
    if (count > 0) lastUnit_ = units[count - 1];
    while (count > 0) {
        // Each unit takes at most 3 bytes, and a high surrogate left from
        // before at most 4 with its pair: keep that much room.
        if (capacity_ - used_ < 16) {
            if (int err = HandOver()) return err;
        }
        const std::size_t n = std::min(count, (capacity_ - used_ - 4) / 3);
        unsigned char* out = buffer_.get() + used_;
        // The pending high surrogate lives in a local: stores through the
        // byte pointer could alias the member and make every step reload it.
        char16_t pendingHigh = pendingHigh_;
        for (std::size_t i = 0; i < n; ++i) {
            // Runs of plain ASCII without line feeds go four units at a time.
            if (!pendingHigh) {
                while (i + 4 <= n) {
                    std::uint64_t v;
                    std::memcpy(&v, units + i, 8);
                    const std::uint64_t lf = v ^ 0x000A000A000A000AULL;
                    const bool ascii = (v & 0xFF80FF80FF80FF80ULL) == 0;
                    const bool hasLf = ((lf - 0x0001000100010001ULL) & ~lf & 0x8000800080008000ULL) != 0;
                    if (!ascii || hasLf) break;
                    out[0] = static_cast<unsigned char>(v);
                    out[1] = static_cast<unsigned char>(v >> 16);
                    out[2] = static_cast<unsigned char>(v >> 32);
                    out[3] = static_cast<unsigned char>(v >> 48);
                    out += 4;
                    i += 4;
                }
                if (i >= n) break;
            }
            const char16_t c = units[i];
            if (c < 0x80 && !pendingHigh) {
                if (c == u'\n') *out++ = '\r';
                *out++ = static_cast<unsigned char>(c);
                continue;
            }
            if (pendingHigh) {
                if (IsLowSurrogate(c)) {
                    out = PutPair(out, pendingHigh, c);
                    pendingHigh = 0;
                    continue;
                }
                out = PutUnit(out, pendingHigh);
                pendingHigh = 0;
            }
            if (c < 0x80) {
                if (c == u'\n') *out++ = '\r';
                *out++ = static_cast<unsigned char>(c);
            } else if (IsHighSurrogate(c)) {
                pendingHigh = c;
            } else {
                out = PutUnit(out, c);
            }
        }
        pendingHigh_ = pendingHigh;
        used_ = static_cast<std::size_t>(out - buffer_.get());
        units += n;
        count -= n;
    }
    return 0;
}

int Utf8TextWriter::PutPendingHigh() {
    if (!pendingHigh_) return 0;
    if (capacity_ - used_ < 3) {
        if (int err = HandOver()) return err;
    }
    used_ = static_cast<std::size_t>(PutUnit(buffer_.get() + used_, pendingHigh_) - buffer_.get());
    pendingHigh_ = 0;
    return 0;
}

int Utf8TextWriter::WriteUtf8(const char* bytes, std::size_t count) {
    if (fd_ < 0) return EBADF;
    if (int err = error_.load()) return err;
    if (count == 0) return 0;
    if (int err = PutPendingHigh()) return err;
    lastUnit_ = static_cast<unsigned char>(bytes[count - 1]);
    while (count > 0) {
        if (capacity_ - used_ < 2) {
            if (int err = HandOver()) return err;
        }
        // Copy up to the next LF, as much as the block holds (one byte of
        // room kept for the CR).
        const std::size_t room = capacity_ - used_ - 1;
        const std::size_t span = std::min(count, room);
        const void* lf = std::memchr(bytes, '\n', span);
        const std::size_t run = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes) : span;
        unsigned char* out = buffer_.get() + used_;
        std::memcpy(out, bytes, run);
        used_ += run;
        bytes += run;
        count -= run;
        if (lf) {
            out[run] = '\r';
            out[run + 1] = '\n';
            used_ += 2;
            ++bytes;
            --count;
        }
    }
    return 0;
}

int Utf8TextWriter::Flush(bool sync) {
    if (fd_ < 0) return EBADF;
    if (int err = error_.load()) return err;
    if (int err = PutPendingHigh()) return err;
    if (int err = HandOver(ZstdFlush::Block)) return err;
    if (int err = WaitIdle()) return err;
    // A device or pipe that cannot be synced has nothing to make safe (EINVAL).
    if (sync && ::fsync(fd_) != 0 && errno != EINVAL) return error_ = errno;
    return 0;
}

int Utf8TextWriter::Finish() {
    if (fd_ < 0) return EBADF;
    if (int err = error_.load()) return err;
    if (int err = PutPendingHigh()) return err;
    if (int err = HandOver(ZstdFlush::Frame)) return err;
    return WaitIdle();
}

int Utf8TextWriter::CloseStream(ZstdFlush flush) {
    if (fd_ < 0) return 0;
    int result = 0;
    if (pending_.IsOpen()) {
        // Never completed: nothing is written out and nothing left behind.
        WaitIdle();
        durable_.Stop();
        pending_.Discard();
    } else {
        if (flush == ZstdFlush::Frame) {
            result = Finish();
        } else if ((result = error_.load()) == 0 && (result = PutPendingHigh()) == 0 &&
                   (result = HandOver(ZstdFlush::Block)) == 0) {
            result = WaitIdle();
        }
        WaitIdle();
        if (result == 0 && flush == ZstdFlush::Frame) digest_ = hashing_.Finish();
        if (::close(fd_) != 0 && result == 0 && errno != EINTR) result = errno;
    }
    Reset();
    return result;
}

int Utf8TextWriter::Close() {
    return CloseStream(ZstdFlush::Frame);
}

int Utf8TextWriter::Abandon() {
    return CloseStream(ZstdFlush::Block);
}

// ---- Utf8TextReader ----

Utf8TextReader::Utf8TextReader(std::size_t blockBytes) : block_(std::max(blockBytes, kMinBlockBytes)) {}

Utf8TextReader::~Utf8TextReader() {
    Close();
}

int Utf8TextReader::Open(std::u16string_view path) {
    Close();
    std::string native;
    if (int err = ToNativePath(path, native)) return err;
    // Without waiting: opening a pipe would otherwise block until a writer
    // comes. Only a regular file is kept, and it reads the same either way.
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Begin(fd);
    size_ = static_cast<std::uint64_t>(st.st_size);
    sizeKnown_ = true;
    // A compressed file is known by its first bytes, whatever its name.
    unsigned char magic[4];
    if (::pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
        StartsWithZstdFrame(magic, sizeof magic)) {
        decoder_ = std::make_unique<ZstdDecoder>();
        if (int err = decoder_->Begin(nullptr, 0)) {
            Close();
            return err;
        }
    }
    return 0;
}

int Utf8TextReader::OpenDescriptor(int fd) {
    Close();
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errno;
    Begin(own);
    // The first bytes tell a compressed stream; they cannot be read twice
    // from a pipe, so they are kept for the text or the decoder.
    unsigned char magic[4];
    std::size_t have = 0;
    while (have < sizeof magic) {
        const ssize_t n = ::read(own, magic + have, sizeof magic - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            Close();
            return err;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    sourceBytes_ = have;
    if (StartsWithZstdFrame(magic, have)) {
        decoder_ = std::make_unique<ZstdDecoder>();
        if (int err = decoder_->Begin(magic, have)) {
            Close();
            return err;
        }
    } else {
        prefix_.assign(reinterpret_cast<const char*>(magic), have);
    }
    return 0;
}

void Utf8TextReader::Begin(int fd) {
    // Room for a block and the few bytes a block may leave over: the start of
    // a character cut at its end, or a CR whose LF is still to come.
    if (!raw_) raw_ = std::make_unique<unsigned char[]>(block_ + 8);
    fd_ = fd;
    pos_ = end_ = 0;
    fileOffset_ = sourceBytes_ = 0;
    size_ = 0;
    sizeKnown_ = false;
    decoder_.reset();
    prefix_.clear();
    bomChecked_ = false;
    highDelivered_ = false;
    eof_ = false;
    error_ = 0;
}

long Utf8TextReader::ReadSource(unsigned char* out, std::size_t count) {
    if (decoder_) {
        std::size_t got = 0;
        if (int err = decoder_->Get(fd_, out, count, got, sourceBytes_)) {
            error_ = err;
            return -1;
        }
        return static_cast<long>(got);
    }
    if (!prefix_.empty()) {
        const std::size_t n = std::min(count, prefix_.size());
        std::memcpy(out, prefix_.data(), n);
        prefix_.erase(0, n);
        return static_cast<long>(n);
    }
    for (;;) {
        const ssize_t n = ::read(fd_, out, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return -1;
        }
        sourceBytes_ += static_cast<std::uint64_t>(n);
        if (n > 0) hashing_.Add(out, static_cast<std::size_t>(n));
        return static_cast<long>(n);
    }
}

int Utf8TextReader::StartDigest() {
    if (fd_ < 0 || sourceBytes_ != 0 || !prefix_.empty()) return EINVAL;
    if (int err = hashing_.Start()) return err;
    if (decoder_) decoder_->SetDigest(&hashing_);
    return 0;
}

int Utf8TextReader::ReadToEnd() {
    if (fd_ < 0) return EBADF;
    pos_ = end_ = 0;
    while (!eof_ && !error_) {
        const long n = ReadSource(raw_.get(), block_);
        if (n == 0) eof_ = true;
    }
    return error_;
}

void Utf8TextReader::Close() {
    hashing_.Abandon();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    decoder_.reset();
    prefix_.clear();
    pos_ = end_ = 0;
    eof_ = false;
    error_ = 0;
    highDelivered_ = false;
}

bool Utf8TextReader::Refill() {
    if (fd_ < 0 || eof_ || error_) return false;
    const std::size_t carry = end_ - pos_;
    if (carry != 0 && pos_ != 0) std::memmove(raw_.get(), raw_.get() + pos_, carry);
    pos_ = 0;
    end_ = carry;
    for (;;) {
        // Whole blocks, whatever is carried over: reads start at multiples of
        // the block size in the file.
        const long n = ReadSource(raw_.get() + end_, block_);
        if (n < 0) return false;
        if (n == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(n);
        fileOffset_ += static_cast<std::uint64_t>(n);
        if (!bomChecked_) {
            const std::size_t have = std::min<std::size_t>(end_, 3);
            const bool bomSoFar = std::memcmp(raw_.get(), kBom, have) == 0;
            if (bomSoFar && have < 3) continue;  // too few bytes yet to tell
            bomChecked_ = true;
            if (bomSoFar) pos_ = 3;
            if (pos_ == end_) continue;  // the mark alone so far
        }
        return true;
    }
}

std::size_t Utf8TextReader::Decode(char16_t* out, std::size_t count, bool stopAfterLf) {
    std::size_t n = 0;
    while (n < count) {
        if (pos_ == end_) {
            Refill();  // may end the file and still leave bytes: the start of a cut byte order mark
            if (pos_ == end_) break;
        }
        const unsigned char* s = raw_.get();
        // Easy text (ASCII but CR, and the 2- and 3-byte forms) in bulk: the
        // hot path of every backup file.
        const utf8runs::Run run =
            utf8runs::DecodeEasyVector(s + pos_, end_ - pos_, out + n, count - n, stopAfterLf);
        if (run.bytes != 0) {
            pos_ += run.bytes;
            n += run.units;
            if (stopAfterLf && out[n - 1] == u'\n') return n;
            continue;
        }
        const unsigned char b = s[pos_];
        if (b == '\r') {
            if (pos_ + 1 == end_ && !Refill()) {
                out[n++] = u'\r';  // the last byte of the file
                ++pos_;
                continue;
            }
            if (raw_[pos_ + 1] == '\n') {
                out[n++] = u'\n';
                pos_ += 2;
                if (stopAfterLf) return n;
            } else {
                out[n++] = u'\r';
                ++pos_;
            }
            continue;
        }
        scratch_.clear();
        const std::size_t used = DecodeUtf8Char(s + pos_, end_ - pos_, scratch_);
        if (used == 0) {
            if (Refill()) continue;
            out[n++] = 0xFFFD;  // a character cut short by the end of the file
            ++pos_;
            continue;
        }
        if (scratch_.size() == 1) {
            out[n++] = scratch_[0];
            pos_ += used;
        } else if (highDelivered_) {
            out[n++] = scratch_[1];
            highDelivered_ = false;
            pos_ += used;
        } else if (count - n >= 2) {
            out[n++] = scratch_[0];
            out[n++] = scratch_[1];
            pos_ += used;
        } else {
            // Room for one unit only: the pair's bytes stay unread until its
            // second unit has been delivered too.
            out[n++] = scratch_[0];
            highDelivered_ = true;
        }
    }
    return n;
}

std::size_t Utf8TextReader::ReadUtf8(std::string& out, std::size_t count) {
    // The second unit of a pair still due is Read's to give.
    if (fd_ < 0 || highDelivered_) return 0;
    std::size_t n = 0;
    while (n < count) {
        if (pos_ == end_) {
            Refill();
            if (pos_ == end_) break;
        }
        const unsigned char* s = raw_.get();
        // A long stretch is checked and counted in bulk: as many bytes as
        // units are still wanted can hold no more units than that, so they
        // are taken whole, up to the first CR, when they are well-formed
        // (the character cut at their end left for the next step).
        if (count - n >= kBulkUnits && end_ - pos_ >= kBulkUnits) {
            std::size_t k = std::min(end_ - pos_, count - n);
            if (const void* cr = std::memchr(s + pos_, '\r', k))
                k = static_cast<std::size_t>(static_cast<const unsigned char*>(cr) - (s + pos_));
            k = utf8runs::CutAtLead(s + pos_, k);
            std::size_t units = 0;
            if (k != 0 &&
                Utf8Utf16Length(std::string_view(reinterpret_cast<const char*>(s + pos_), k), units)) {
                out.append(reinterpret_cast<const char*>(s + pos_), k);
                pos_ += k;
                n += units;
                continue;
            }
        }
        const utf8runs::Run run = utf8runs::PassEasyVector(s + pos_, end_ - pos_, count - n);
        if (run.bytes != 0) {
            out.append(reinterpret_cast<const char*>(s + pos_), run.bytes);
            pos_ += run.bytes;
            n += run.units;
            continue;
        }
        if (s[pos_] == '\r') {  // as Decode does it
            if (pos_ + 1 == end_ && !Refill()) {
                out.push_back('\r');  // the last byte of the file
                ++pos_;
            } else if (raw_[pos_ + 1] == '\n') {
                out.push_back('\n');
                pos_ += 2;
            } else {
                out.push_back('\r');
                ++pos_;
            }
            ++n;
            continue;
        }
        // A character cut by the end of the block (one that the decoder
        // takes nothing of yet) is read on; anything else is left to Read.
        std::u16string none;
        if (DecodeUtf8Char(s + pos_, end_ - pos_, none) == 0 && Refill()) continue;
        break;
    }
    return n;
}

std::size_t Utf8TextReader::Read(char16_t* out, std::size_t count) {
    if (fd_ < 0 || count == 0) return 0;
    return Decode(out, count, false);
}

std::size_t Utf8TextReader::ReadLine(char16_t* out, std::size_t count) {
    if (fd_ < 0 || count == 0) return 0;
    return Decode(out, count, true);
}

int Utf8TextReader::RemainingBytes(std::uint64_t& bytes) const {
    bytes = 0;
    if (fd_ < 0) return EBADF;
    if (!sizeKnown_) {
        bytes = UINT64_MAX;
        return 0;
    }
    // The size taken at Open: asked once per payload, it would otherwise
    // cost a system call each time.
    if (decoder_) {
        const std::uint64_t compressed =
            (size_ > sourceBytes_ ? size_ - sourceBytes_ : 0) + decoder_->Buffered();
        // What the decoder holds decoded but not handed out yet, and at most
        // a block inside zstd.
        bytes = (end_ - pos_) + decoder_->Held() + MostDecodedBytes(compressed) + 128 * 1024;
        return 0;
    }
    const std::uint64_t position = fileOffset_ - (end_ - pos_);
    bytes = size_ > position ? size_ - position : 0;
    return 0;
}

}  // namespace tq

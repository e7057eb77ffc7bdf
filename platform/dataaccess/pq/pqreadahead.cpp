// A COPY stream drained ahead of its reader: a thread of its own takes the
// server's messages as fast as the server sends them and keeps them in a
// file without a name, from which the stream's reader takes them later, in
// the same order and the same bytes.
//
// What one connection reads ahead for another must not grow the client's
// memory with the size of the table: the messages go to the file in blocks
// of kBlockBytes, and the reader takes them back a block at a time. Only the
// file (the system's page cache) grows; it goes when the stream ends.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/dataaccess/pq/pqbackend.h"
#include "platform/dataaccess/streams.h"

namespace tq::db::pq {

namespace {

constexpr std::size_t kBlockBytes = 1u << 20;

bool WriteAll(int fd, const char* p, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
    return true;
}

std::string TempFolder() {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : dir.string();
}

}  // namespace

std::unique_ptr<ReadAhead> ReadAhead::Make(std::string& failure) {
    failure.clear();
    const std::string folder = TempFolder();
    const int fd = OpenUnnamed(folder);
    if (fd < 0) {
        failure = "No temporary file for the rows read ahead could be made in " + folder + ": " +
                  std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<ReadAhead>(new ReadAhead(fd));
}

ReadAhead::ReadAhead(int fd) : fd_(fd) {}

void ReadAhead::Begin(PGconn* reader) {
    reader_ = reader;
    cancel_ = PQgetCancel(reader);
    thread_ = std::thread([this] { Drain(); });
}

ReadAhead::~ReadAhead() {
    if (thread_.joinable()) {
        stop_ = true;
        // The thread may wait for the server: the statement is cancelled, and
        // the COPY ends with an error the thread takes.
        char message[256];
        if (cancel_) PQcancel(cancel_, message, sizeof message);
        thread_.join();
    }
    if (cancel_) PQfreeCancel(cancel_);
    ::close(fd_);
}

void ReadAhead::Drain() {
    std::string block;
    block.reserve(kBlockBytes + 64);
    std::uint64_t written = 0;
    Outcome outcome = Outcome::Ended;
    std::string message;
    Result final;
    auto flush = [&] {
        if (block.empty()) return true;
        if (!WriteAll(fd_, block.data(), block.size(), written)) {
            message = std::string("The rows read ahead could not be kept in a temporary file: ") +
                      std::strerror(errno ? errno : ENOSPC);
            outcome = Outcome::SpillFailed;
            return false;
        }
        written += block.size();
        block.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        published_ = written;
        ready_.notify_one();
        return true;
    };
    // The server says the COPY has begun with its first bytes of data, or
    // why it has not.
    Result started(PQgetResult(reader_));
    while (started && PQresultStatus(started.Get()) == PGRES_COMMAND_OK)
        started = Result(PQgetResult(reader_));
    if (!started || PQresultStatus(started.Get()) != PGRES_COPY_OUT) {
        while (PGresult* more = PQgetResult(reader_)) PQclear(more);
        outcome = started ? Outcome::ServerFailed : Outcome::ReadFailed;
        final = std::move(started);
    }
    while (outcome == Outcome::Ended) {
        char* data = nullptr;
        const int size = PQgetCopyData(reader_, &data, 0);
        if (size > 0) {
            const auto length = static_cast<std::uint32_t>(size);
            block.append(reinterpret_cast<const char*>(&length), sizeof length);
            block.append(data, static_cast<std::size_t>(size));
            PQfreemem(data);
            if (block.size() >= kBlockBytes && !flush()) break;
            if (stop_) {
                outcome = Outcome::ReadFailed;
                break;
            }
            continue;
        }
        if (size == -1) {
            // The server has sent everything: how the statement ended.
            final = Result(PQgetResult(reader_));
            while (PGresult* more = PQgetResult(reader_)) PQclear(more);
            outcome = final && PQresultStatus(final.Get()) == PGRES_COMMAND_OK ? Outcome::Ended
                                                                               : Outcome::ServerFailed;
        } else {
            outcome = Outcome::ReadFailed;
        }
        break;
    }
    if (outcome != Outcome::SpillFailed) flush();
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = outcome;
    message_ = std::move(message);
    final_ = std::move(final);
    done_ = true;
    ready_.notify_one();
}

bool ReadAhead::Fill(std::size_t wanted) {
    while (buffer_.size() - at_ < wanted) {
        std::uint64_t published = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [&] { return published_ > offset_ || done_; });
            published = published_;
            if (published == offset_) {
                lock.unlock();
                if (thread_.joinable()) thread_.join();
                return false;
            }
        }
        buffer_.erase(0, at_);
        at_ = 0;
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(published - offset_, std::max(kBlockBytes, wanted)));
        const std::size_t had = buffer_.size();
        buffer_.resize(had + take);
        std::size_t got = 0;
        while (got < take) {
            const ssize_t n =
                ::pread(fd_, buffer_.data() + had + got, take - got, static_cast<off_t>(offset_ + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                buffer_.resize(had + got);
                offset_ += got;
                readFailed_ = true;
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        offset_ += got;
    }
    return true;
}

int ReadAhead::Next(std::string& out) {
    out.clear();
    if (readFailed_) return -2;
    std::uint32_t length = 0;
    if (!Fill(sizeof length)) {
        if (readFailed_ || buffer_.size() != at_) return -2;  // a message cut short
        return outcome_ == Outcome::Ended ? -1 : -2;
    }
    std::memcpy(&length, buffer_.data() + at_, sizeof length);
    if (!Fill(sizeof length + length)) return -2;
    out.assign(buffer_, at_ + sizeof length, length);
    at_ += sizeof length + length;
    return static_cast<int>(length);
}

std::string ReadAhead::Failure() const {
    if (readFailed_) return "The rows read ahead could not be read back from their temporary file.";
    if (outcome_ == Outcome::SpillFailed) return message_;
    return {};
}

}  // namespace tq::db::pq

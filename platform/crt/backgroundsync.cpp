/*
 * Issues fdatasync from a worker thread each time a writer reports another step_ bytes through
 * Written. Stop joins the thread and returns the first error the thread met. fd_, asked_,
 * pending_, stop_ and error_ are shared under mutex_.
 */
#include "platform/crt/backgroundsync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tq {

BackgroundSync::BackgroundSync(std::uint64_t stepBytes) : step_(stepBytes > 0 ? stepBytes : 1) {}

BackgroundSync::~BackgroundSync() {
    Stop();
}

void BackgroundSync::Start(int fd) {
    Stop();
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    asked_ = 0;
    pending_ = false;
    stop_ = false;
    error_ = 0;
}

void BackgroundSync::Written(std::uint64_t written) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With the 64 MiB default, written at 70 MiB after asked_ 0 sends a request, and the next
        // request comes at 134 MiB; requests made while one is pending merge into it.
        if (fd_ < 0 || written - asked_ < step_) return;
        asked_ = written;
        pending_ = true;
        // The thread starts with the first request: small files never get one.
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
}

void BackgroundSync::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return pending_ || stop_; });
        // stop_ is checked first, so a request still pending at Stop is not carried out.
        if (stop_) return;
        pending_ = false;
        const int fd = fd_;
        lock.unlock();
        const int result = ::fdatasync(fd);
        const int err = result != 0 ? errno : 0;
        lock.lock();
        // A file that cannot be synced (EINVAL) has nothing to make safe.
        if (err != 0 && err != EINVAL && error_ == 0) error_ = err;
    }
}

int BackgroundSync::Stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const int err = error_;
    fd_ = -1;
    error_ = 0;
    stop_ = false;
    pending_ = false;
    return err;
}

}  // namespace tq

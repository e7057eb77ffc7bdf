/*
 * Computes SHA-256 on a worker thread. Add copies bytes into a 1 MiB gathering block, Queue hands
 * full blocks to the thread, and Run hashes each block outside the lock and returns its buffer to
 * free_ for reuse. The queue, counters and flags change only under mutex_, and each change is
 * announced on changed_. Add does nothing before Start. Finish and Abandon both wait until the
 * thread holds no block, so ctx_ is used by one thread at a time.
 */
#include "platform/crt/backgrounddigest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tq {

namespace {

// Bytes gathered before a block goes to the thread, and the most queued
// before Add waits for it.
constexpr std::size_t kBlockBytes = 1u << 20;
constexpr std::size_t kMostQueuedBytes = 16u << 20;

EVP_MD_CTX* Ctx(void* ctx) {
    return static_cast<EVP_MD_CTX*>(ctx);
}

}  // namespace

BackgroundDigest::~BackgroundDigest() {
    Abandon();
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    EVP_MD_CTX_free(Ctx(ctx_));
}

int BackgroundDigest::Start() {
    Abandon();
    if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
    if (ctx_ == nullptr || EVP_DigestInit_ex(Ctx(ctx_), EVP_sha256(), nullptr) != 1) return ENOMEM;
    failed_ = false;
    active_ = true;
    gathering_.clear();
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    return 0;
}

void BackgroundDigest::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return !queue_.empty() || stop_; });
        // Returns only once the queue is empty, so blocks queued before stop_ was set are still
        // hashed.
        if (queue_.empty()) return;
        std::vector<unsigned char> block = std::move(queue_.front());
        queue_.pop_front();
        working_ = true;
        // The lock is released while hashing so that Add can queue further blocks meanwhile.
        lock.unlock();
        const bool ok = EVP_DigestUpdate(Ctx(ctx_), block.data(), block.size()) == 1;
        lock.lock();
        if (!ok) failed_ = true;
        // An abandoned digest has let go of its queue already.
        queuedBytes_ -= std::min(queuedBytes_, block.size());
        block.clear();
        free_.push_back(std::move(block));
        working_ = false;
        changed_.notify_all();
    }
}

void BackgroundDigest::Queue() {
    if (gathering_.empty()) return;
    std::vector<unsigned char> next;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // queuedBytes_ still counts the block being hashed, so with 1 MiB blocks at most 16 are
        // counted before Add waits.
        changed_.wait(lock, [&] { return queuedBytes_ < kMostQueuedBytes; });
        queuedBytes_ += gathering_.size();
        queue_.push_back(std::move(gathering_));
        if (!free_.empty()) {
            next = std::move(free_.back());
            free_.pop_back();
        }
    }
    changed_.notify_all();
    gathering_ = std::move(next);
}

void BackgroundDigest::Add(const unsigned char* bytes, std::size_t count) {
    if (!active_) return;
    while (count > 0) {
        if (gathering_.capacity() < kBlockBytes) gathering_.reserve(kBlockBytes);
        // With 1000 bytes gathered and 2 MiB given, n fills the block to 1048576 bytes, the block
        // is queued, and the loop goes on with the rest.
        const std::size_t n = std::min(count, kBlockBytes - gathering_.size());
        gathering_.insert(gathering_.end(), bytes, bytes + n);
        bytes += n;
        count -= n;
        if (gathering_.size() >= kBlockBytes) Queue();
    }
}

std::string BackgroundDigest::Finish() {
    if (!active_) return {};
    Queue();
    std::unique_lock<std::mutex> lock(mutex_);
    // Every queued block must be hashed before the final step reads ctx_.
    changed_.wait(lock, [&] { return queue_.empty() && !working_; });
    active_ = false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (failed_ || EVP_DigestFinal_ex(Ctx(ctx_), digest, &size) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

void BackgroundDigest::Abandon() {
    if (!active_) return;
    gathering_.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto& block : queue_) free_.push_back(std::move(block));
    queue_.clear();
    queuedBytes_ = 0;
    // Waits for the block in hand so that Start can reinitialise ctx_ or the destructor can free
    // it.
    changed_.wait(lock, [&] { return !working_; });
    active_ = false;
}

}  // namespace tq

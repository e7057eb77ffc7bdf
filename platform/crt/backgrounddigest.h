// The SHA-256 of a stream of bytes, computed on a thread of its own while
// the stream is written or read, so that the job's own thread never waits
// for it: the bytes handed over are copied and hashed beside it. Hashing
// runs at about 1.8 GB/s where the CPU has SHA instructions, faster than a
// backup makes its bytes, so the copies queued stay few.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tq {

class BackgroundDigest {
  public:
    BackgroundDigest() = default;
    ~BackgroundDigest();  // abandons a digest under way
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Begins a new digest (abandoning one under way). Returns 0, or ENOMEM
    // when the hash cannot be set up.
    int Start();
    bool Active() const { return active_; }

    // The stream goes on with count bytes. Waits only when the thread is
    // far behind (some megabytes queued).
    void Add(const unsigned char* bytes, std::size_t count);

    // Waits until every byte added is hashed and gives the digest in
    // lowercase hex (64 digits); empty when no digest was under way or
    // hashing failed. The digest is then no longer active.
    std::string Finish();

    // Stops a digest under way without a result.
    void Abandon();

  private:
    void Run();
    void Queue();  // hands the block being gathered to the thread

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    std::deque<std::vector<unsigned char>> queue_;  // blocks waiting to be hashed
    std::vector<std::vector<unsigned char>> free_;  // hashed blocks, for reuse
    std::vector<unsigned char> gathering_;          // the caller's block, not queued yet
    std::size_t queuedBytes_ = 0;
    bool working_ = false;  // the thread holds a block
    bool stop_ = false;
    bool active_ = false;
    void* ctx_ = nullptr;  // the hash's state (an EVP_MD_CTX)
    bool failed_ = false;
};

}  // namespace tq

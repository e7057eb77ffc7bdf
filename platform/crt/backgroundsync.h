// Makes what a writer has put in a file durable while the writer goes on,
// so that the sync that ends the file waits for its last part only.
//
// A disk (or the host of a virtual one) that caches writes makes them
// durable only when asked, and the asking costs about as long as the bytes
// take: left to the end, the final sync of a file of 800 MB waited 0.3 to
// 0.4 s here, the same whether the system had already written its pages
// or not. Asked every step of the way from a thread of its own, the writer
// never waits for it and the final sync finds little left.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tq {

class BackgroundSync {
  public:
    // Bytes written between two requests to make them durable.
    static constexpr std::uint64_t kDefaultStepBytes = 64u << 20;

    explicit BackgroundSync(std::uint64_t stepBytes = kDefaultStepBytes);
    ~BackgroundSync();  // waits for a sync under way
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

    // Follows fd from here on, when it is a regular file (nothing else can
    // be synced); written counts from 0.
    void Start(int fd);
    // The file now holds written bytes: past a step since the last request,
    // its thread is asked to sync it.
    void Written(std::uint64_t written);
    // Waits for a sync under way and stops following the file. Returns 0, or
    // the first failure a sync met: the system reports a failed write to one
    // sync only, so the caller's own final sync would not hear of it.
    int Stop();

  private:
    void Run();

    const std::uint64_t step_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    int fd_ = -1;
    std::uint64_t asked_ = 0;  // written bytes at the last request
    bool pending_ = false;     // a request the thread has not taken yet
    bool stop_ = false;
    int error_ = 0;
};

}  // namespace tq

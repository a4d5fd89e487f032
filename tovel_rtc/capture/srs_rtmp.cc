/*
 * Queues encoded audio and video on the caller's thread and pushes them to an RTMP server from a
 * second thread. WriteVideo and WriteAudio append copies to send_list_; SendLoop connects,
 * publishes, then pops one item at a time for SendItemOver until Close raises stop_ or a send
 * fails. Separate mutexes guard the list, the set-up and teardown of the connection, and the stop
 * flag. Publish has to run before anything queued is sent, and Close both ends the loop and
 * empties the list.
 */
#include "tovel_rtc/capture/srs_rtmp.h"

#include <cstring>
#include <vector>

#include "srs_librtmp/srs_kernel_error.h"
#include "tovel_rtc/capture/rtmp_context.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"

namespace tovel_rtc {

namespace {
constexpr int kIdleWaitMs = 50;
constexpr int kStatIntervalMs = 1000;

// Needs a positive len, which both callers check first. The item owns its data block, so it must
// be released through Free.
SendItem* NewItem(const uint8_t* data, int len, int32_t ts, int32_t pts, int32_t kind) {
  SendItem* item = new SendItem{ts, pts, kind, new uint8_t[static_cast<size_t>(len)], len};
  std::memcpy(item->data, data, static_cast<size_t>(len));
  return item;
}
}  // namespace

SrsRtmp::SrsRtmp(RtmpEvent* event) : event_(event) {}

SrsRtmp::~SrsRtmp() {
  Close();
  if (send_thread_.joinable()) send_thread_.join();
}

void SrsRtmp::Free(SendItem* item) {
  if (!item) return;
  delete[] item->data;
  delete item;
}

bool SrsRtmp::Open(const char* url) { return Publish(url); }

bool SrsRtmp::Publish(const char* url) {
  if (!url) {
    LOG(LS_ERROR) << "SrsRtmp::Publish"
                  << ": "
                  << "args error";
    return false;
  }
  url_ = url;
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    // An earlier Close leaves stop_ true; without this reset the new loop would quit at its first
    // wait.
    stop_ = false;
  }
  LOG(LS_INFO) << "Publish " << url << ", block=" << 0;
  if (send_thread_.joinable()) {
    // Called from the old thread's own OnClose: it ends right after.
    if (send_thread_.get_id() == std::this_thread::get_id())
      send_thread_.detach();
    else
      send_thread_.join();
  }
  send_thread_ = std::thread(&SrsRtmp::SendLoop, this, url_);
  return true;
}

// Returns 1 even for rejected input. With ts 1000 and cts 40 the item carries decoding time 1000
// and presentation time 1040.
int SrsRtmp::WriteVideo(uint8_t* data, int len, unsigned ts, bool key, int cts) {
  if (!data || len <= 0) return 1;
  SendItem* item = NewItem(data, len, static_cast<int32_t>(ts), static_cast<int32_t>(ts) + cts, 0);
  std::unique_lock<std::mutex> lock(list_mutex_);
  // Only a keyframe may flush the backlog, audio included: decoding can restart from it, while
  // later frames would refer to pictures that were thrown away.
  if (key && send_list_.size() > kDropThreshold) {
    // ClearSendList takes the same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    const int dropped = ClearSendList();
    if (dropped > 0 && event_) event_->OnDropPacket(dropped);
    lock.lock();
  }
  send_list_.push_back(item);
  return 1;
}

int SrsRtmp::WriteAudio(uint8_t* data, int len, unsigned ts) {
  if (!data || len <= 0) return 0;
  SendItem* item = NewItem(data, len, static_cast<int32_t>(ts), 0, 1);
  SendItem* dropped = nullptr;
  {
    std::lock_guard<std::mutex> lock(list_mutex_);
    // With 101 items queued, the oldest audio item makes way for the new one and the length stays
    // 101. If only video is queued, nothing is dropped and the list grows.
    if (send_list_.size() > kDropThreshold) {
      for (auto it = send_list_.begin(); it != send_list_.end(); ++it) {
        if ((*it)->kind == 1) {
          dropped = *it;
          send_list_.erase(it);
          break;
        }
      }
    }
    send_list_.push_back(item);
  }
  // Done after the lock is released, so the listener may call queued() or write again.
  if (dropped) {
    if (event_) event_->OnDropPacket(1);
    Free(dropped);
  }
  return len;
}

int SrsRtmp::ClearSendList() {
  std::lock_guard<std::mutex> lock(list_mutex_);
  if (send_list_.empty()) return 0;
  const int n = static_cast<int>(send_list_.size());
  for (SendItem* item : send_list_) Free(item);
  send_list_.clear();
  LOG(LS_INFO) << "ClearSendList clear " << n << " items";
  return n;
}

size_t SrsRtmp::queued() {
  std::lock_guard<std::mutex> lock(list_mutex_);
  return send_list_.size();
}

bool SrsRtmp::WaitForStop(int ms) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  // The predicate is tested under the lock, so a stop raised before the wait is seen at once. True
  // means stop, false means the time ran out.
  return stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

// The context is stored in connection_ only after every step has succeeded; until then a failure
// destroys it here and connection_ is left alone.
int SrsRtmp::Connect(const std::string& url) {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  LOG(LS_INFO) << "srs librtmp version: " << kSrsLibrtmpVersion;
  Context* c = CreateConnection(url.c_str());
  int ret = ParseUrl(c);
  if (ret == ERROR_SUCCESS) ret = ResolveHost(c);
  if (ret == ERROR_SUCCESS) ret = ConnectServer(c);
  if (ret == ERROR_SUCCESS) ret = SimpleHandshake(c);
  if (ret != ERROR_SUCCESS) {
    // ret is the code of whichever of the four steps failed first.
    LOG(LS_ERROR) << "simple handshake failed. " << ret;
    tovel_rtc::DestroyConnection(c);
    return ret;
  }
  LOG(LS_INFO) << "simple handshake success";
  if ((ret = ConnectApp(c)) != ERROR_SUCCESS) {
    LOG(LS_ERROR) << "connect vhost/app failed. " << ret;
    tovel_rtc::DestroyConnection(c);
    return ret;
  }
  LOG(LS_INFO) << "connect vhost/app success";
  connection_ = c;
  return ERROR_SUCCESS;
}

// Returns 0 to keep the loop going; any other value makes SendLoop close the connection.
int SrsRtmp::SendItemOver(const SendItem& item) {
  if (!connection_) return -1;
  char* data = reinterpret_cast<char*>(item.data);
  if (item.kind == 1)
    return WriteAacAdtsFrames(connection_, data, item.size, static_cast<uint32_t>(item.timestamp));
  const int ret = WriteH264Frames(connection_, data, item.size, static_cast<uint32_t>(item.timestamp),
                                  static_cast<uint32_t>(item.pts));
  // A frame ahead of its parameter sets, or a repeated SPS or PPS, costs only that frame, so these
  // codes count as success.
  switch (ret) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_H264_DROP_BEFORE_SPS_PPS:
      LOG(LS_WARNING) << "ignore drop video error, code" << ret;
      return 0;
    case ERROR_H264_DUPLICATED_SPS:
      LOG(LS_VERBOSE) << "ignore duplicated sps, code=" << ret;
      return 0;
    case ERROR_H264_DUPLICATED_PPS:
      LOG(LS_VERBOSE) << "ignore duplicated pps, code=" << ret;
      return 0;
    default:
      LOG(LS_ERROR) << "send h264 raw data failed. ret=" << ret;
      return ret;
  }
}

// code stays ERROR_SUCCESS when a stop ends the loop, so OnClose reports failures only.
void SrsRtmp::SendLoop(std::string url) {
  int code = Connect(url);
  if (code != ERROR_SUCCESS) {
    LOG(LS_ERROR) << "unable to connect to " << url;
  } else if ((code = PublishStream(connection_)) != ERROR_SUCCESS) {
    LOG(LS_ERROR) << "publish stream failed. ret=" << code << " " << url;
  } else {
    if (event_) event_->OnOpen(url.c_str());
    int64_t window_start = rtc::TimeMillis();
    int64_t bytes = 0;
    while (connection_) {
      SendItem* item = nullptr;
      {
        std::lock_guard<std::mutex> lock(list_mutex_);
        if (!send_list_.empty()) {
          item = send_list_.front();
          send_list_.pop_front();
        }
      }
      if (!item) {
        // New frames do not signal this wait, so one may sit for up to 50 ms; Close wakes it
        // immediately.
        if (WaitForStop(kIdleWaitMs)) break;
        continue;
      }
      if (WaitForStop(1)) {
        // The item has already left send_list_, where ClearSendList could no longer find it.
        Free(item);
        break;
      }
      const int ret = SendItemOver(*item);
      bytes += item->size;
      const int64_t elapsed = rtc::TimeMillis() - window_start;
      if (elapsed > kStatIntervalMs && event_) {
        // 150000 bytes in 1200 ms give 125000 bytes per second.
        const int rate = static_cast<int>(bytes * 1000 / elapsed);
        int span = 0;
        {
          std::lock_guard<std::mutex> lock(list_mutex_);
          if (send_list_.size() >= 2) span = send_list_.back()->timestamp - send_list_.front()->timestamp;
        }
        event_->OnSendStat(span, rate);
        bytes = 0;
        window_start = rtc::TimeMillis();
      }
      Free(item);
      if (ret != 0) {
        LOG(LS_ERROR) << "srs_write error " << ret << ", break loop";
        code = ret;
        break;
      }
    }
  }
  // Torn down before OnClose, so the listener can call Publish from there with the old connection
  // already gone.
  DestroyConnection();
  if (code != ERROR_SUCCESS && event_) event_->OnClose(code);
}

void SrsRtmp::DestroyConnection() {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  // SendLoop and Close both come here; the second one finds null and does nothing.
  if (!connection_) return;
  LOG(LS_INFO) << "destory rtmp for recv " << ReceivedBytes(connection_) << ", and send "
               << SentBytes(connection_);
  tovel_rtc::DestroyConnection(connection_);
  connection_ = nullptr;
}

bool SrsRtmp::Close() {
  LOG(LS_INFO) << "SrsRtmp::Close"
               << ": ";
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // A listener may call Close on the send thread, which cannot join itself. Otherwise the join
  // comes before the teardown, so no send is using the connection when it is destroyed.
  if (send_thread_.joinable() && send_thread_.get_id() != std::this_thread::get_id()) send_thread_.join();
  DestroyConnection();
  ClearSendList();
  return true;
}

}  // namespace tovel_rtc

// A bounded, named queue of objects with its own delivery thread. Producers
// hand objects over; the delivery thread gives them, oldest first, to a
// delivery callback or, without one, to a window of this process by a sent
// message 0x7401 (wParam = user value, lParam = the object's address), and
// destroys each object once its receiver accepted it (answer 1). A receiver
// that refuses holds back every later object: the same object is offered again
// after 10 ms until it is accepted, Clear is called or the queue stops. With
// no receiver at all, objects are discarded at their turn.
//
// Threads: Put from any thread; Configure, Start, Stop, Clear and destruction
// from the owner's thread, never from the delivery thread (they wait for it).
// The callback runs on the delivery thread.
#ifndef CD_TOOLS_MSG_QUEUE_H_
#define CD_TOOLS_MSG_QUEUE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cd_tools/containers.h"
#include "cd_tools/worker_thread.h"
#include "core/object.h"
#include "platform/window.h"

constexpr uint32_t kMsgQDeliverMessage = 0x7401;
// How long a window may take to answer before the object counts as refused.
constexpr uint32_t kMsgQWindowAnswerMs = 5000;

class CD_CMsgQ {
 public:
  // Returns 1 to accept the object; it is the receiver's only for the call.
  using DeliveryCallback = std::function<int(uint32_t userValue, CObject* object)>;

  // Defaults: name "Default Que", capacity 100, no receiver. Starts delivering.
  CD_CMsgQ();
  // Stops delivery and destroys every pending object.
  virtual ~CD_CMsgQ();
  CD_CMsgQ(const CD_CMsgQ&) = delete;
  CD_CMsgQ& operator=(const CD_CMsgQ&) = delete;

  void Configure(std::u16string name, uint32_t userValue, DeliveryCallback callback,
                 platform::WindowHandle targetWindow, uint32_t capacity);
  // Queues the object; false on overflow, when the object is destroyed and
  // "MsgQ is overflow Name:<name>" logged. Concurrent producers may each pass
  // the capacity by one object.
  virtual bool Put(std::unique_ptr<CObject> object);

  bool Start();
  bool IsStarted() const { return worker_.IsStarted(); }
  void Stop();
  // Destroys every pending object and delivers on.
  void Clear();
  size_t GetCount() const { return pending_.GetCount(); }

 private:
  struct Settings {
    std::u16string name = u"Default Que";
    uint32_t userValue = 0;
    DeliveryCallback callback;
    platform::WindowHandle targetWindow = 0;
    uint32_t capacity = 100;
  };

  static uint32_t DeliveryProc(WorkerThread& thread);
  void DeliveryPass(WorkerThread& thread);
  // Whether the head object was accepted (or discarded for want of a receiver).
  bool Deliver(CObject* object);
  void DestroyHead();
  void DestroyPending();
  Settings CurrentSettings();

  std::mutex settingsLock_;
  Settings settings_;  // guarded by settingsLock_
  CD_CObListSync pending_;
  WorkerThread worker_;
};

#endif  // CD_TOOLS_MSG_QUEUE_H_

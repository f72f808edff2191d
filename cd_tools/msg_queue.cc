/*
 * Hands queued objects to a receiver on a separate thread. Put appends to pending_ and wakes the
 * worker, whose DeliveryPass offers the head through Deliver and destroys it after acceptance.
 * Settings have a lock of their own and are copied for each offer, so Configure takes effect at
 * the next one. Owner-side cleanup must call Stop before DestroyPending, because the delivery
 * thread uses a raw pointer to the head outside the list lock.
 */
#include "cd_tools/msg_queue.h"

#include "core/logging.h"

namespace {

constexpr uint32_t kRetryPauseMs = 10;

}  // namespace

CD_CMsgQ::CD_CMsgQ() {
  worker_.SetName(u"CD_CMsgQ.SendeDatenInListe");
  Start();
}

CD_CMsgQ::~CD_CMsgQ() {
  Stop();
  DestroyPending();
}

void CD_CMsgQ::Configure(std::u16string name, uint32_t userValue, DeliveryCallback callback,
                         platform::WindowHandle targetWindow, uint32_t capacity) {
  std::lock_guard lock(settingsLock_);
  settings_ = Settings{std::move(name), userValue, std::move(callback), targetWindow, capacity};
}

CD_CMsgQ::Settings CD_CMsgQ::CurrentSettings() {
  std::lock_guard lock(settingsLock_);
  return settings_;
}

bool CD_CMsgQ::Put(std::unique_ptr<CObject> object) {
  uint32_t capacity;
  std::u16string name;
  {
    std::lock_guard lock(settingsLock_);
    capacity = settings_.capacity;
    name = settings_.name;
  }
  // With capacity 100, a put that finds 99 objects is accepted and one that finds 100 is refused;
  // capacity 0 refuses everything.
  if (pending_.GetCount() >= capacity) {
    object.reset();
    LogText(kModuleNet, u"MsgQ is overflow Name:" + name);
    return false;
  }
  pending_.AddTail(object.release());
  worker_.Wake();
  return true;
}

bool CD_CMsgQ::Start() {
  if (worker_.IsStarted()) return true;
  if (!worker_.Start(&CD_CMsgQ::DeliveryProc, true, this)) return false;
  // Objects put while the queue stood still are waiting: deliver them now.
  if (!pending_.IsEmpty()) worker_.Wake();
  return true;
}

void CD_CMsgQ::Stop() { worker_.Stop(WorkerThread::kInfinite); }

void CD_CMsgQ::Clear() {
  Stop();
  DestroyPending();
  Start();
}

uint32_t CD_CMsgQ::DeliveryProc(WorkerThread& thread) {
  auto* queue = thread.Owner<CD_CMsgQ>();
  if (queue == nullptr) return 255;
  while (thread.IsRunning()) {
    if (thread.WaitWake()) queue->DeliveryPass(thread);
  }
  // Stopping therefore empties the queue too; objects put after this point wait for the next Start
  // or for destruction.
  queue->DestroyPending();
  return 0;
}

void CD_CMsgQ::DeliveryPass(WorkerThread& thread) {
  while (!pending_.IsEmpty()) {
    if (!thread.IsRunning()) return;
    CObject* head;
    {
      // The lock covers only the peek, so producers can append while a receiver is slow.
      std::lock_guard lock(pending_.GetLock());
      head = pending_.GetHead();
    }
    if (Deliver(head)) {
      DestroyHead();
    } else {
      // Put's wake may end the pause early; Stop always does.
      thread.WaitWake(kRetryPauseMs);
    }
  }
}

bool CD_CMsgQ::Deliver(CObject* object) {
  Settings settings = CurrentSettings();
  if (settings.callback) return settings.callback(settings.userValue, object) == 1;
  if (settings.targetWindow != 0) {
    auto answer = platform::CurrentWindows().Send(
        settings.targetWindow, kMsgQDeliverMessage, settings.userValue,
        reinterpret_cast<uintptr_t>(object), kMsgQWindowAnswerMs);
    return answer && *answer == 1;
  }
  return true;
}

// The head is still the object just accepted: Put appends at the tail, and while the delivery
// thread runs nothing else removes objects.
void CD_CMsgQ::DestroyHead() {
  std::lock_guard lock(pending_.GetLock());
  delete pending_.RemoveHead();
}

void CD_CMsgQ::DestroyPending() {
  std::lock_guard lock(pending_.GetLock());
  while (!pending_.IsEmpty()) delete pending_.RemoveHead();
}

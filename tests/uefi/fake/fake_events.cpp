// The virtual clock, Stall, and events with timers that fire on that clock.
#include <memory>

#include "tests/uefi/fake/fake_internal.h"

namespace fake {
namespace {

// Models time as a tick counter that moves only when told to. Stall and WaitForEvent push it
// forward through advance_to, which then signals the timers that have come due. An event handle is
// the address of its record, looked up in the list on use. The console's key event is the
// exception: its state comes from the key queue.
struct event_record {
  uint32_t type;
  EFI_EVENT_NOTIFY notify;
  void* context;
  bool signaled;
  EFI_TIMER_DELAY timer;
  uint64_t period;
  uint64_t fire_at;
  // Such events cannot be closed by the image and do not count in live_events.
  bool firmware_owned;
};

struct event_state {
  uint64_t now;
  // Held by pointer so that a record's address, which is the handle, survives growth of the
  // vector.
  std::vector<std::unique_ptr<event_record>> events;
};

event_state& events() {
  static event_state state;
  return state;
}

// Compares addresses without following the handle, so a closed or null one simply yields null.
event_record* find_event(EFI_EVENT event) {
  for (auto& record : events().events) {
    if (record.get() == event) {
      return record.get();
    }
  }
  return nullptr;
}

void signal(event_record* e) {
  e->signaled = true;
  if ((e->type & EVT_NOTIFY_SIGNAL) != 0 && e->notify != nullptr) {
    e->notify(e, e->context);
  }
}

void fire_due_timers() {
  event_state& s = events();
  for (auto& record : s.events) {
    event_record* e = record.get();
    if (e->fire_at > s.now) {
      continue;
    }
    // The timer is moved on before the signal, so a notify function that sets it again is not
    // overwritten. Missed periods merge into one signal: due at 10 with period 10 and the clock at
    // 35, it moves to 40 and signals once. set_timer keeps the period at 1 or more, which ends the
    // loop.
    if (e->timer == TimerPeriodic) {
      while (e->fire_at <= s.now) {
        e->fire_at += e->period;
      }
    } else {
      e->fire_at = internal::NEVER;
    }
    signal(e);
  }
}

// Takes the event's signal if it has one; the WaitForKey event is signalled by a due key.
bool take_signal(EFI_EVENT event, event_record* e) {
  // Nothing is consumed here: the key event stays signalled until ReadKeyStroke removes the due
  // key.
  if (event == internal::key_event()) {
    return internal::key_due();
  }
  // The notify function of a wait event may signal the event itself, so the flag is read only
  // after it has run.
  if (!e->signaled && (e->type & EVT_NOTIFY_WAIT) != 0 && e->notify != nullptr) {
    e->notify(e, e->context);
  }
  bool was = e->signaled;
  e->signaled = false;
  return was;
}

uint64_t next_moment(EFI_EVENT event, const event_record* e) {
  if (event == internal::key_event()) {
    return internal::next_key_due_ticks();
  }
  return e->fire_at;
}

// An event may have one notify kind at most, and that kind needs a function. New events start
// unsignalled with no timer armed.
EFI_STATUS new_event(uint32_t type, EFI_EVENT_NOTIFY notify, void* context, bool firmware,
                     EFI_EVENT* event) {
  bool wait = (type & EVT_NOTIFY_WAIT) != 0;
  bool signal_type = (type & EVT_NOTIFY_SIGNAL) != 0;
  if (event == nullptr || (wait && signal_type) || ((wait || signal_type) && notify == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  events().events.push_back(std::make_unique<event_record>(
      event_record{type, notify, context, false, TimerCancel, 0, internal::NEVER, firmware}));
  *event = events().events.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, VOID* context,
                               EFI_EVENT* event) {
  if (EFI_STATUS s = enter_service("CreateEvent", EFI_OUT_OF_RESOURCES)) {
    return s;
  }
  return new_event(type, notify, context, false, event);
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  if (EFI_STATUS s = enter_service("SetTimer", EFI_INVALID_PARAMETER)) {
    return s;
  }
  event_record* e = find_event(event);
  if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  e->timer = type;
  // A trigger time of 0 means the next tick; one tick is one unit of the clock here.
  e->period = trigger == 0 ? 1 : trigger;
  // Both timer kinds count from the present: set at tick 50 with a trigger of 20, the first firing
  // is at 70.
  e->fire_at = type == TimerCancel ? internal::NEVER : events().now + e->period;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT* list, UINTN* index) {
  if (EFI_STATUS s = enter_service("WaitForEvent", EFI_UNSUPPORTED)) {
    return s;
  }
  if (count == 0 || list == nullptr || index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The whole list is checked before any signal is taken, so a bad entry leaves the others
  // untouched and its position is returned in index.
  for (UINTN i = 0; i < count; ++i) {
    event_record* e = find_event(list[i]);
    if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
  }
  // Each round takes the first signalled event in list order and leaves the others' signals in
  // place. If there is none, the clock jumps to the earliest moment at which one can change: with
  // timers due at 300 and 120, to 120.
  for (;;) {
    uint64_t next = internal::NEVER;
    for (UINTN i = 0; i < count; ++i) {
      event_record* e = find_event(list[i]);
      if (take_signal(list[i], e)) {
        *index = i;
        return EFI_SUCCESS;
      }
      next = std::min(next, next_moment(list[i], e));
    }
    // No timer or key is pending, so waiting on would loop for ever; the test fails instead.
    if (next == internal::NEVER) {
      ADD_FAILURE() << "WaitForEvent on events that can never be signalled";
      return EFI_UNSUPPORTED;
    }
    internal::advance_to(next);
  }
}

EFI_STATUS EFIAPI signal_event(EFI_EVENT event) {
  if (EFI_STATUS s = enter_service("SignalEvent", 0)) {
    return s;
  }
  event_record* e = find_event(event);
  if (e == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  signal(e);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
  if (EFI_STATUS s = enter_service("CloseEvent", 0)) {
    return s;
  }
  auto& list = events().events;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].get() != event) {
      continue;
    }
    if (list[i]->firmware_owned) {
      ADD_FAILURE() << "CloseEvent on an event the firmware owns";
      return EFI_INVALID_PARAMETER;
    }
    // Destroys the record, so the handle is no longer found afterwards.
    list.erase(list.begin() + i);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI check_event(EFI_EVENT event) {
  if (EFI_STATUS s = enter_service("CheckEvent", 0)) {
    return s;
  }
  event_record* e = find_event(event);
  if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // A successful check clears the signal, so a second check needs a new one.
  return take_signal(event, e) ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS EFIAPI stall(UINTN microseconds) {
  if (EFI_STATUS s = enter_service("Stall", 0)) {
    return s;
  }
  // Widened before multiplying, as the tick count can exceed 32 bits. Timers that come due during
  // the stall fire, once the clock has reached its end.
  internal::advance_to(events().now + uint64_t{microseconds} * 10);
  return EFI_SUCCESS;
}

}  // namespace

// Rounds down: 19 ticks are 1 microsecond.
uint64_t now_microseconds() { return events().now / 10; }

uint32_t live_events() {
  uint32_t count = 0;
  for (auto& record : events().events) {
    count += record->firmware_owned ? 0 : 1;
  }
  return count;
}

uint64_t internal::now_ticks() { return events().now; }

// The clock never runs backwards, but timers are checked even when it does not move.
void internal::advance_to(uint64_t ticks) {
  if (ticks > events().now) {
    events().now = ticks;
  }
  fire_due_timers();
}

// Goes round create_event, so it is neither logged nor open to forced failures.
EFI_EVENT internal::create_firmware_event() {
  EFI_EVENT event = nullptr;
  new_event(0, nullptr, nullptr, true, &event);
  return event;
}

// Every earlier event handle becomes invalid here, the console's key event included.
void internal::reset_events(EFI_BOOT_SERVICES& boot) {
  events().now = 0;
  events().events.clear();
  boot.CreateEvent = create_event;
  boot.SetTimer = set_timer;
  boot.WaitForEvent = wait_for_event;
  boot.SignalEvent = signal_event;
  boot.CloseEvent = close_event;
  boot.CheckEvent = check_event;
  boot.Stall = stall;
}

}  // namespace fake

// Holding back a thread's socket writes until a loop of sends ends.
#pragma once

namespace kestrova::fanout {

// While a SendBatch lives on a thread, the frames sent from that thread may
// be held back and handed to the network together when the outermost batch
// ends: a fan-out to thousands of sockets then wakes each I/O thread once,
// not once per socket. Order per socket is kept. Open one around a loop of
// sends; nothing else changes for the caller.
class SendBatch {
 public:
  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // For Socket implementations: whether a batch is open on this thread,
  // and a function to run once when the outermost one ends.
  static bool Open();
  static void AtEnd(void (*fn)());
};

}  // namespace kestrova::fanout

#include "fanout/send_batch.hpp"

#include <vector>

namespace kestrova::fanout {

namespace {

thread_local int depth = 0;
thread_local std::vector<void (*)()> atEnd;

}  // namespace

SendBatch::SendBatch() { ++depth; }

SendBatch::~SendBatch() {
  if (--depth > 0) return;
  // A function may send again; that goes straight out, as no batch is open.
  auto fns = std::move(atEnd);
  atEnd.clear();
  for (auto fn : fns) fn();
}

bool SendBatch::Open() { return depth > 0; }

void SendBatch::AtEnd(void (*fn)()) {
  for (auto f : atEnd) {
    if (f == fn) return;
  }
  atEnd.push_back(fn);
}

}  // namespace kestrova::fanout

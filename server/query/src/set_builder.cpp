// The set builder.
#include "server/query/set_builder.h"

namespace kelto::query {

void SetBuilder::Begin(store::Container& container) {
  container_ = &container;
  set_ = std::make_unique<RecordSet>();
  set_->set_scratch(temporary_);
  set_->BeginWrite(container);
  closed_ = false;
  given_ = false;
  last_.count = 0;
}

void SetBuilder::SetTemporary(bool temporary) {
  temporary_ = temporary;
  if (set_) set_->set_scratch(temporary);  // the set held is one of "this and later"
}

void SetBuilder::Close() {
  if (set_ && !closed_) set_->EndWrite();
  closed_ = true;
}

RecordSet* SetBuilder::Finish() {
  ApplyLimit();
  Close();
  given_ = set_ != nullptr;
  return set_.get();
}

void SetBuilder::Free() {
  set_.reset();
  closed_ = true;
  last_.count = 0;
  limited_ = false;
}

std::unique_ptr<RecordSet> SetBuilder::Restart() {
  Close();
  std::unique_ptr<RecordSet> old = std::move(set_);
  // A set the caller never saw has a reference no one else holds: its
  // pages go with it once the rewrite has read it, or every rewrite of a
  // kept set would leave its whole stream behind in the container.
  if (old && !given_) old->set_scratch(true);
  Begin(*container_);
  return old;
}

SetBuilder::Kept SetBuilder::Keep() const { return Kept{last_, given_}; }

void SetBuilder::Undo(std::unique_ptr<RecordSet> old, const Kept& kept) {
  // The half-written new set goes (its unclosed stream is discarded); the
  // old one, closed by Restart, is the builder's set again.
  old->set_scratch(temporary_);
  set_ = std::move(old);
  closed_ = true;
  last_ = kept.last;
  given_ = kept.given;
}

void SetBuilder::TakeLast() {
  if (set_->position() >= 0) {
    set_->CopyCurrent(&last_);  // while writing: the member appended last
  } else {
    last_.count = 0;
  }
}

bool SetBuilder::Appends(const store::Tumbler& t) const {
  if (!container_ || closed_ || limited_ || t.count < 1) return false;
  return last_.count == 0 || store::Tumbler_Compare(t, last_) > 0;
}

void SetBuilder::TruncateAbove(const store::Tumbler& limit) noexcept {
  if (limited_ && (limit_.count == 0 || (limit.count != 0 && store::Tumbler_Compare(limit, limit_) >= 0))) return;
  limit_ = limit;
  limited_ = true;
}

namespace {

// Appends the members of `old` (rewound here) up to `limit` to `target`.
void CopyUpToLimit(RecordSet& target, RecordSet& old, const store::Tumbler& limit) {
  if (limit.count == 0) return;
  old.Rewind();
  if (RecordSet_CopyUntil(target, old, View(limit)) == 0) target.Append(limit);
}

}  // namespace

void SetBuilder::ApplyLimit() {
  if (!limited_ || !container_) return;
  // Nothing above the limit was appended: the set stands as it is.
  if (last_.count == 0 || (limit_.count != 0 && store::Tumbler_Compare(last_, limit_) <= 0)) {
    limited_ = false;
    return;
  }
  const Kept kept = Keep();
  std::unique_ptr<RecordSet> old = Restart();
  try {
    if (old) CopyUpToLimit(*set_, *old, limit_);
    TakeLast();
  } catch (...) {
    Undo(std::move(old), kept);
    throw;
  }
  limited_ = false;
}

std::unique_ptr<SetBuilder> SetBuilder::CopyUpTo(const store::Tumbler& limit) {
  ApplyLimit();
  Close();
  auto copy = std::make_unique<SetBuilder>();
  copy->SetTemporary(temporary_);
  copy->Begin(*container_);
  if (set_) CopyUpToLimit(*copy->set_, *set_, limit);
  copy->TakeLast();
  return copy;
}

void SetBuilder::Add(const store::Tumbler& t) {
  if (!container_ || t.count < 1) return;
  ApplyLimit();
  const int c = last_.count == 0 ? 1 : store::Tumbler_Compare(t, last_);
  if (c == 0) return;
  if (!closed_ && c > 0) {
    set_->Append(t);
    last_ = t;
    return;
  }
  const Kept kept = Keep();
  std::unique_ptr<RecordSet> old = Restart();
  if (!old) {
    set_->Append(t);  // the first set after Free
    last_ = t;
    return;
  }
  try {
    MergeInsert(*old, t);
  } catch (...) {
    Undo(std::move(old), kept);
    throw;
  }
}

void SetBuilder::Remove(const store::Tumbler& t) {
  if (!container_) return;
  ApplyLimit();
  const Kept kept = Keep();
  std::unique_ptr<RecordSet> old = Restart();
  if (!old) return;
  try {
    MergeRemove(*old, t);
  } catch (...) {
    Undo(std::move(old), kept);
    throw;
  }
}

void SetBuilder::MergeInsert(RecordSet& old, const store::Tumbler& t) {
  old.Rewind();
  if (RecordSet_CopyUntil(*set_, old, View(t)) == 0) old.Next(1);
  set_->Append(t);
  RecordSet_CopyRest(*set_, old);
  TakeLast();
}

void SetBuilder::MergeRemove(RecordSet& old, const store::Tumbler& t) {
  old.Rewind();
  if (RecordSet_CopyUntil(*set_, old, View(t)) == 0) old.Next(1);
  RecordSet_CopyRest(*set_, old);
  TakeLast();
}

}  // namespace kelto::query

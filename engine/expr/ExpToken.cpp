/*
 * Implements the nodes of expression trees, with their growable value buffers, and the locked pool
 * that recycles them. A node is taken with AcquireToken, which resets it, and handed back with
 * ReleaseToken, which treats it as a single node, so a whole tree goes through FreeNodeTree. Left,
 * Right and Args are plain pointers: neither resetting, copying nor deleting a node releases its
 * operands. Walks over trees keep their pending nodes in a vector, so tree depth does not use up
 * the call stack.
 */
#include "engine/expr/ExpToken.h"

#include <cstring>
#include <vector>

namespace dorv {

namespace {

// Expects a positive n. With 256-byte blocks, 256 stays 256 (511 / 256 = 1 block) and 257 becomes
// 512 (512 / 256 = 2 blocks).
int32_t RoundUpToBlock(int32_t n) {
  return (n + kValueBlockSize - 1) / kValueBlockSize * kValueBlockSize;
}

const char* TypeName(uint8_t type) {
  switch (type) {
    case ExpType::None: return "none";
    case ExpType::String: return "str";
    case ExpType::Date: return "date";
    case ExpType::Blob: return "blob";
    case ExpType::Boolean: return "bool";
    case ExpType::SmallInt: return "i16";
    case ExpType::Integer: return "i32";
    case ExpType::Float: return "f64";
    case ExpType::Bcd: return "bcd";
    case ExpType::Bytes: return "bytes";
    case ExpType::Time: return "time";
    case ExpType::TimeStamp: return "ts";
    case ExpType::Word: return "word";
    case ExpType::LargeInt: return "i64";
    default: return "type?";
  }
}

// The node's own part of the dump, without its operands.
void DumpLabel(const TExpToken* node, std::string& out) {
  switch (node->Kind) {
    case tkUnary: out += "un" + std::to_string(node->Operator); break;
    case tkBinary: out += "bin" + std::to_string(node->Operator); break;
    case tkStringCompare: out += "cmp" + std::to_string(node->Operator); break;
    case tkColumn: out += "col"; break;
    case tkSubSelect: out += "sub"; break;
    case tkFunction: out += "fn" + std::to_string(node->Operator); break;
    case tkPredicate: out += "pred" + std::to_string(node->Operator); break;
    case tkConstant:
      // Tested before IsNull, so a parameter prints as "param" even while it is NULL.
      if (node->IsParameter) {
        out += "param";
      } else if (node->IsNull) {
        out += "null";
        if (node->DataType != ExpType::None) out += std::string(":") + TypeName(node->DataType);
      } else {
        out += TypeName(node->DataType);
      }
      break;
    default: out += "kind" + std::to_string(node->Kind); break;
  }
  out += '"';
  out += node->Text;
  out += '"';
  // The result type is printed only once it has been set: an fnUpper node with the text UPPER
  // gives fn36"UPPER", and with a string type fn36"UPPER"->str.
  if (node->Kind == tkFunction && node->DataType != ExpType::None) {
    out += std::string("->") + TypeName(node->DataType);
    if (node->SubType != ExpSubType::None) out += "/" + std::to_string(node->SubType);
  }
}

// Long chains make deep trees: the walk keeps its own stack of what is still to be written.
void DumpInto(const TExpToken* root, std::string& out) {
  struct TStep {
    const TExpToken* node;
    const char* text;  // written instead of a node when not null
  };
  std::vector<TStep> pending{{root, nullptr}};
  std::vector<const TExpToken*> children;
  while (!pending.empty()) {
    // Taken by value because the entry is popped at once and later pushes may move the vector's
    // storage.
    const TStep step = pending.back();
    pending.pop_back();
    if (step.text != nullptr) {
      out += step.text;
      continue;
    }
    const TExpToken* node = step.node;
    // Reached for a null root or a null entry in Args; a missing Left or Right is never pushed.
    if (node == nullptr) {
      out += "<nil>";
      continue;
    }
    DumpLabel(node, out);
    children.clear();
    if (node->Left != nullptr) children.push_back(node->Left);
    if (node->Right != nullptr) children.push_back(node->Right);
    for (const TExpToken* arg : node->Args) children.push_back(arg);
    if (children.empty()) continue;
    out += '(';
    // The stack is last in, first out, so the output is pushed backwards. For operands a and b the
    // pushes are ")", b, ", ", a, which pop as a, ", ", b, ")". What a pushes in turn lies above
    // the comma, so its whole subtree is written first.
    pending.push_back({nullptr, ")"});
    for (size_t i = children.size(); i-- > 0;) {
      pending.push_back({children[i], nullptr});
      if (i > 0) pending.push_back({nullptr, ", "});
    }
  }
}

}  // namespace

TExpToken::TExpToken()
    : ValueCapacity(kValueBlockSize), Value(new uint8_t[kValueBlockSize]()) {}

void TExpToken::SetValueSize(int32_t n) {
  ValueSize = n;
  if (n <= 0) {
    ValueSize = 0;
    Value.reset();
    ValueCapacity = 0;
    return;
  }
  // The buffer is left untouched here, so bytes from an earlier, longer value can remain past the
  // new size.
  if (n <= ValueCapacity) return;
  const int32_t capacity = RoundUpToBlock(n);
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]());
  // Copies the full old capacity rather than the old ValueSize, which has already been overwritten
  // with n.
  if (Value) std::memcpy(grown.get(), Value.get(), static_cast<size_t>(ValueCapacity));
  Value = std::move(grown);
  ValueCapacity = capacity;
}

// Fields are cleared one by one, so a field added to TExpToken must be added here too, or a pooled
// node would carry its old value into the next use. Operand pointers are simply dropped; they must
// have been released or handed over before.
void TExpToken::Reset() {
  Text.clear();
  Kind = tkNone;
  Operator = 0;
  OptimisationLevel = 0;
  Deferred = 0;
  EstimatedKeys = -1;
  EstimatedCost = -1;
  ConjunctionDepth = 0;
  ColumnName.clear();
  FieldNumber = 0;
  CorrelationName.clear();
  SourceTable = nullptr;
  SubQuery = nullptr;
  IsNull = 0;
  IsParameter = 0;
  PartialLength = 0;
  CaseInsensitive = 0;
  DataType = ExpType::None;
  SubType = ExpSubType::None;
  ValueSize = 0;
  Scale = 0;
  WasStringConstant = 0;
  SavedDataType = 0;
  SavedSubType = 0;
  SavedValueSize = 0;
  SavedScale = 0;
  Parent = nullptr;
  Left = nullptr;
  Right = nullptr;
  Args.clear();
  // A buffer of exactly one block is as good as a fresh one once zeroed; anything else is
  // replaced so that pooled nodes do not keep large buffers alive.
  if (Value && ValueCapacity == kValueBlockSize) {
    std::memset(Value.get(), 0, kValueBlockSize);
  } else {
    Value.reset(new uint8_t[kValueBlockSize]());
    ValueCapacity = kValueBlockSize;
  }
}

void TExpToken::SetStringValue(std::string_view s) {
  // The extra byte holds the NUL, so an empty text has size 1 and still has a buffer. s must not
  // point into this node's own Value, because growing frees the old buffer.
  SetValueSize(static_cast<int32_t>(s.size()) + 1);
  if (!s.empty()) std::memcpy(Value.get(), s.data(), s.size());
  Value[s.size()] = 0;
}

TExpTokenStack::~TExpTokenStack() { Clear(); }

TExpTokenStack& TExpTokenStack::Instance() {
  static TExpTokenStack stack;
  return stack;
}

TExpToken* TExpTokenStack::AcquireToken() {
  TExpToken* node = nullptr;
  {
    os::TLockGuard guard(lock_);
    if (!free_.empty()) {
      node = free_.back();
      free_.pop_back();
    }
  }
  if (node == nullptr) return new TExpToken();
  // Runs outside the lock, since the popped node now belongs to this caller alone. Released nodes
  // keep their old contents until this point.
  node->Reset();
  return node;
}

// The caller must not touch the node afterwards, as another thread may acquire it at once.
// Releasing it twice would put it in the list twice and give it two owners.
void TExpTokenStack::ReleaseToken(TExpToken* node) {
  if (node == nullptr) return;
  {
    os::TLockGuard guard(lock_);
    if (free_.size() < kMaxPooled) {
      free_.push_back(node);
      return;
    }
  }
  delete node;
}

void TExpTokenStack::Clear() {
  std::vector<TExpToken*> nodes;
  {
    os::TLockGuard guard(lock_);
    // Taking the list out under the lock lets the nodes be deleted without holding it.
    nodes.swap(free_);
  }
  for (TExpToken* node : nodes) delete node;
}

size_t TExpTokenStack::Count() const {
  os::TLockGuard guard(lock_);
  return free_.size();
}

TExpToken* AcquireToken() { return TExpTokenStack::Instance().AcquireToken(); }

void ReleaseToken(TExpToken* node) { TExpTokenStack::Instance().ReleaseToken(node); }

void FreeNodeTree(TExpToken* node) {
  if (node == nullptr) return;
  // A lone value node skips the vector and its allocation.
  if (node->Left == nullptr && node->Right == nullptr && node->Args.empty()) {
    ReleaseToken(node);
    return;
  }
  // Long AND/OR and + chains make deep left spines: walk them without recursion.
  std::vector<TExpToken*> pending{node};
  while (!pending.empty()) {
    TExpToken* current = pending.back();
    pending.pop_back();
    if (current->Left != nullptr) pending.push_back(current->Left);
    if (current->Right != nullptr) pending.push_back(current->Right);
    for (TExpToken* arg : current->Args) {
      if (arg != nullptr) pending.push_back(arg);
    }
    // The operands are already on the pending list, and the links must be cleared before the
    // release, after which the node may belong to someone else. Each node must be reachable by one
    // path only, or it would be released twice.
    current->Left = nullptr;
    current->Right = nullptr;
    current->Args.clear();
    ReleaseToken(current);
  }
}

// Afterwards both nodes point to the same operands, so only one of them may be passed to
// FreeNodeTree with those links in place. Operands dst had before are overwritten, not released.
void CopyToken(const TExpToken& src, TExpToken& dst) {
  if (&src == &dst) return;
  dst.Text = src.Text;
  dst.Kind = src.Kind;
  dst.Operator = src.Operator;
  dst.OptimisationLevel = src.OptimisationLevel;
  dst.Deferred = src.Deferred;
  dst.EstimatedKeys = src.EstimatedKeys;
  dst.EstimatedCost = src.EstimatedCost;
  dst.ConjunctionDepth = src.ConjunctionDepth;
  dst.ColumnName = src.ColumnName;
  dst.FieldNumber = src.FieldNumber;
  dst.CorrelationName = src.CorrelationName;
  dst.SourceTable = src.SourceTable;
  dst.SubQuery = src.SubQuery;
  dst.IsNull = src.IsNull;
  dst.IsParameter = src.IsParameter;
  dst.PartialLength = src.PartialLength;
  dst.CaseInsensitive = src.CaseInsensitive;
  dst.DataType = src.DataType;
  dst.SubType = src.SubType;
  dst.Scale = src.Scale;
  dst.WasStringConstant = src.WasStringConstant;
  dst.SavedDataType = src.SavedDataType;
  dst.SavedSubType = src.SavedSubType;
  dst.SavedValueSize = src.SavedValueSize;
  dst.SavedScale = src.SavedScale;
  dst.Parent = src.Parent;
  dst.Left = src.Left;
  dst.Right = src.Right;
  dst.Args = src.Args;
  // The whole buffer travels, not only ValueSize bytes: evaluators may keep data past the size.
  if (src.ValueCapacity == 0) {
    dst.Value.reset();
    dst.ValueCapacity = 0;
  } else {
    if (dst.ValueCapacity != src.ValueCapacity) {
      // Left uninitialised because the copy below fills the whole capacity.
      dst.Value.reset(new uint8_t[src.ValueCapacity]);
      dst.ValueCapacity = src.ValueCapacity;
    }
    std::memcpy(dst.Value.get(), src.Value.get(), static_cast<size_t>(src.ValueCapacity));
  }
  dst.ValueSize = src.ValueSize;
}

std::string DumpNodeTree(const TExpToken* node) {
  std::string out;
  DumpInto(node, out);
  return out;
}

}  // namespace dorv

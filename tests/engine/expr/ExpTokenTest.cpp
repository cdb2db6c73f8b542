// The node pool and node operations: buffer growth, reset on reuse, tree release and copying.

#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/expr/ColumnResolver.h"
#include "engine/expr/ExpToken.h"
#include "engine/expr/ExpressionParser.h"
#include "tests/engine/expr/ExpressionParserTestSupport.h"

namespace dorv {
namespace {

// Looks at the whole capacity and not just at ValueSize, so bytes left over behind the used part
// are found too. A node without a buffer passes.
bool AllZero(const TExpToken& node) {
  for (int32_t i = 0; i < node.ValueCapacity; ++i) {
    if (node.Value[i] != 0) return false;
  }
  return true;
}

TEST(ExpToken, ValueBufferGrowsInBlocksAndKeepsContents) {
  TExpToken node;
  ASSERT_EQ(node.ValueCapacity, 256);
  EXPECT_TRUE(AllZero(node));
  // Marks the last byte of the first block, so a copy that stops one byte short during growth is
  // noticed.
  node.Value[255] = 0xAB;
  // 300 bytes need two blocks of 256, hence a capacity of 512. The added block, bytes 256 to 511,
  // must arrive zeroed.
  node.SetValueSize(300);
  EXPECT_EQ(node.ValueSize, 300);
  ASSERT_EQ(node.ValueCapacity, 512);
  EXPECT_EQ(node.Value[255], 0xAB);
  EXPECT_EQ(node.Value[256], 0);
  EXPECT_EQ(node.Value[511], 0);
  node.SetValueSize(10);  // shrinking keeps the larger buffer
  EXPECT_EQ(node.ValueCapacity, 512);
  EXPECT_EQ(node.Value[255], 0xAB);
  node.SetValueSize(0);  // releases it
  EXPECT_EQ(node.ValueCapacity, 0);
  EXPECT_EQ(node.Value, nullptr);
  node.SetValueSize(1);
  EXPECT_EQ(node.ValueCapacity, 256);
  EXPECT_TRUE(AllZero(node));
}

TEST(ExpToken, PoolReusesTheLastReleasedNodeReset) {
  TExpTokenStack pool;
  TExpToken* node = pool.AcquireToken();
  node->Text = "x";
  node->Kind = tkColumn;
  node->Operator = opAnd;
  node->EstimatedKeys = 5;
  node->EstimatedCost = 7;
  node->ColumnName = "x";
  node->CorrelationName = "t";
  node->IsNull = 1;
  node->DataType = ExpType::String;
  // The node refers to itself here and through Left. Releasing a single node must not follow such
  // links, or the node would enter the pool more than once and the count below would not be 2.
  node->Args.push_back(node);
  node->Left = node;
  // 600 characters push the buffer past its first blocks. The checks after reuse expect it back at
  // 256 zeroed bytes, so one long value does not stay attached to a pooled node.
  node->SetStringValue(std::string(600, 'a'));
  TExpToken* other = pool.AcquireToken();
  // The order matters: node is released last and must therefore come back first, followed by
  // other.
  pool.ReleaseToken(other);
  pool.ReleaseToken(node);
  EXPECT_EQ(pool.Count(), 2u);

  TExpToken* again = pool.AcquireToken();
  ASSERT_EQ(again, node);  // most recently released first
  EXPECT_EQ(again->Text, "");
  EXPECT_EQ(again->Kind, tkNone);
  EXPECT_EQ(again->Operator, 0);
  EXPECT_EQ(again->EstimatedKeys, -1);
  EXPECT_EQ(again->EstimatedCost, -1);
  EXPECT_EQ(again->ColumnName, "");
  EXPECT_EQ(again->CorrelationName, "");
  EXPECT_EQ(again->IsNull, 0);
  EXPECT_EQ(again->DataType, ExpType::None);
  EXPECT_TRUE(again->Args.empty());
  EXPECT_EQ(again->Left, nullptr);
  EXPECT_EQ(again->ValueSize, 0);
  EXPECT_EQ(again->ValueCapacity, 256);
  EXPECT_TRUE(AllZero(*again));
  // A node that has been acquired belongs to the caller, so it can be deleted instead of being
  // returned. The pool then hands out the other one next.
  delete again;
  EXPECT_EQ(pool.AcquireToken(), other);
  delete other;
}

TEST(ExpToken, PoolHoldsAtMost256Nodes) {
  TExpTokenStack pool;
  std::vector<TExpToken*> nodes;
  // All 300 nodes have to be out at the same time. Releasing each one right away would let the
  // pool hand out the same node again and never reach its limit.
  for (int i = 0; i < 300; ++i) nodes.push_back(pool.AcquireToken());
  for (TExpToken* n : nodes) pool.ReleaseToken(n);  // the 44 beyond the limit are freed
  EXPECT_EQ(pool.Count(), TExpTokenStack::kMaxPooled);
  pool.Clear();
  EXPECT_EQ(pool.Count(), 0u);
}

TEST(ExpToken, PoolIsSafeAcrossThreads) {
  TExpTokenStack pool;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds two nodes at a time and grows one of them, so a node handed to two threads
    // at once would have its buffer resized by both.
    threads.emplace_back([&pool] {
      for (int i = 0; i < 2000; ++i) {
        TExpToken* a = pool.AcquireToken();
        TExpToken* b = pool.AcquireToken();
        a->SetValueSize(300);
        pool.ReleaseToken(b);
        pool.ReleaseToken(a);
      }
    });
  }
  // All threads must have ended before the count is read and the pool goes out of scope, since
  // they use it by reference.
  for (std::thread& t : threads) t.join();
  EXPECT_LE(pool.Count(), TExpTokenStack::kMaxPooled);
}

TEST(ExpToken, FreeNodeTreeReturnsEveryNodeToThePool) {
  TExpressionParser parser;
  testing::ConfigureForFilter(parser);
  // This pool is shared by the whole process and may hold nodes from earlier tests. Emptying it
  // makes the counts below exact.
  TExpTokenStack::Instance().Clear();
  // Five conjuncts of 3 + 5 + 3 + 3 + 3 nodes joined by four ANDs: 21 nodes.
  TExpToken* tree = parser.Parse(
      "a = 1 AND b IN (1, 2, 3) AND TEXTSEARCH('x' IN t) AND c = 2 AND d = 3", testing::kFilterFlags);
  // The pool was empty, so the parser had to create its nodes, and it has returned none of them
  // while they are part of the tree.
  EXPECT_EQ(TExpTokenStack::Instance().Count(), 0u);
  FreeNodeTree(tree);
  EXPECT_EQ(TExpTokenStack::Instance().Count(), 21u);
  // The same text again takes every node from the pool.
  tree = parser.Parse("a = 1 AND b IN (1, 2, 3) AND TEXTSEARCH('x' IN t) AND c = 2 AND d = 3",
                      testing::kFilterFlags);
  EXPECT_EQ(TExpTokenStack::Instance().Count(), 0u);
  FreeNodeTree(tree);
  // A failed parse gives its partial tree back too.
  TExpTokenStack::Instance().Clear();
  EXPECT_THROW(parser.Parse("a = 1 AND UPPER(b) = 'x' AND (c", testing::kFilterFlags),
               EDorvEngineError);
  // The nodes made before the error are 3 for a = 1, 4 for UPPER(b) = 'x', 1 for c and 2 for the
  // ANDs, together 10.
  EXPECT_EQ(TExpTokenStack::Instance().Count(), 10u);
}

TEST(ExpToken, LongChainsParseAndFreeWithoutDeepRecursion) {
  // The chain has 50000 comparisons. A parser or a release that called itself once per OR would
  // need as many stack frames.
  std::string text = "x = 0";
  for (int i = 1; i < 50000; ++i) text += " OR x = " + std::to_string(i);
  TExpressionParser parser;
  testing::ConfigureForFilter(parser);
  TNodeTree tree(parser.Parse(text, testing::kFilterFlags));
  EXPECT_EQ(tree->Operator, opOr);
  // The chain leans to the left: the last comparison is the right child of the root, and its own
  // right child is the constant 49999. The tree is freed when it leaves scope, which covers the
  // release.
  EXPECT_EQ(tree->Right->Right->Text, "49999");
}

TEST(ExpToken, CopyTokenCopiesAttributesAndSharesArguments) {
  TExpToken arg;
  TExpToken src;
  src.Text = "SUBSTRING";
  src.Kind = tkFunction;
  src.Operator = fnSubstring;
  src.OptimisationLevel = 2;
  src.Deferred = 1;
  src.EstimatedKeys = 10;
  src.EstimatedCost = 20;
  src.ConjunctionDepth = 3;
  src.ColumnName = "c";
  src.FieldNumber = 4;
  src.CorrelationName = "t";
  src.PartialLength = 5;
  src.CaseInsensitive = 1;
  src.DataType = ExpType::String;
  src.SubType = ExpSubType::Memo;
  src.Scale = 2;
  src.WasStringConstant = 1;
  src.SavedDataType = ExpType::String;
  src.SavedValueSize = 9;
  src.Args.push_back(&arg);
  // With its terminating zero the text takes 300 bytes, more than the first block, so the copy has
  // to enlarge its own buffer too.
  src.SetStringValue(std::string(299, 'z'));

  TExpToken dst;
  CopyToken(src, dst);
  EXPECT_EQ(DumpNodeTree(&dst), DumpNodeTree(&src));
  EXPECT_EQ(dst.OptimisationLevel, 2);
  EXPECT_EQ(dst.Deferred, 1);
  EXPECT_EQ(dst.EstimatedKeys, 10);
  EXPECT_EQ(dst.EstimatedCost, 20);
  EXPECT_EQ(dst.ConjunctionDepth, 3);
  EXPECT_EQ(dst.ColumnName, "c");
  EXPECT_EQ(dst.FieldNumber, 4);
  EXPECT_EQ(dst.CorrelationName, "t");
  EXPECT_EQ(dst.PartialLength, 5);
  EXPECT_EQ(dst.CaseInsensitive, 1);
  EXPECT_EQ(dst.SubType, ExpSubType::Memo);
  EXPECT_EQ(dst.Scale, 2);
  EXPECT_EQ(dst.WasStringConstant, 1);
  EXPECT_EQ(dst.SavedValueSize, 9);
  ASSERT_EQ(dst.Args.size(), 1u);
  EXPECT_EQ(dst.Args[0], &arg);  // shared, not copied
  ASSERT_EQ(dst.ValueSize, 300);
  // The bytes are equal but lie in separate buffers, so a later change to one node's value does
  // not reach the other.
  EXPECT_NE(dst.Value.get(), src.Value.get());
  EXPECT_EQ(std::memcmp(dst.Value.get(), src.Value.get(), 300), 0);
  // Both lists point to arg, which lives on the stack and belongs to neither node. They are
  // emptied before the nodes are destroyed.
  src.Args.clear();
  dst.Args.clear();
}

// A tiny table description standing in for a cursor.
class TFakeTable : public TColumnResolver {
 public:
  // Finds a column without regard to case and fills info only on a match, so the caller's info
  // stays untouched for an unknown name.
  bool FindColumn(std::string_view name, TColumnInfo& info) const override {
    struct Column {
      const char* Name;
      TColumnInfo Info;
    };
    // The names must be written in lower case, because only the name searched for is converted.
    static const Column kColumns[] = {
        {"id", {1, ExpType::Integer, ExpSubType::AutoInc, 4, 0}},
        {"pdfname", {2, ExpType::String, ExpSubType::None, 251, 0}},
        {"text", {3, ExpType::Blob, ExpSubType::Memo, 10, 0}},
    };
    for (const Column& c : kColumns) {
      // Equal lengths are required first, which rules out prefixes and keeps the index below
      // within c.Name.
      if (name.size() != std::strlen(c.Name)) continue;
      bool same = true;
      for (size_t i = 0; i < name.size() && same; ++i) {
        // The cast is needed because std::tolower is undefined for negative values, which a plain
        // char can hold.
        same = std::tolower(static_cast<unsigned char>(name[i])) == c.Name[i];
      }
      if (same) {
        info = c.Info;
        return true;
      }
    }
    return false;
  }
};

TEST(ExpToken, ColumnsResolveThroughTheTableDescription) {
  TExpressionParser parser;
  testing::ConfigureForFilter(parser);
  TNodeTree tree(parser.Parse("TEXTSEARCH('x' IN [Text]) AND PdfName = nothing",
                              testing::kFilterFlags));
  const TFakeTable table;
  // The root is the AND. Its left child is the TEXTSEARCH call, whose first argument is the search
  // text and whose second is the column.
  TExpToken& text = *tree->Left->Args[1];
  ASSERT_TRUE(ResolveColumn(table, text));
  EXPECT_EQ(text.FieldNumber, 3);
  EXPECT_EQ(text.DataType, ExpType::Blob);
  EXPECT_EQ(text.SubType, ExpSubType::Memo);
  EXPECT_EQ(text.ValueSize, 10);
  TExpToken& pdfName = *tree->Right->Left;
  ASSERT_TRUE(ResolveColumn(table, pdfName));
  EXPECT_EQ(pdfName.FieldNumber, 2);
  EXPECT_EQ(pdfName.ValueSize, 251);
  // The bare word nothing is parsed as a name, but the table has no such column. ResolveColumn
  // reports this by its result and leaves the node's column attributes at their initial values.
  TExpToken& unknown = *tree->Right->Right;
  EXPECT_FALSE(ResolveColumn(table, unknown));
  EXPECT_EQ(unknown.FieldNumber, 0);
  EXPECT_EQ(unknown.DataType, ExpType::None);
}

}  // namespace
}  // namespace dorv

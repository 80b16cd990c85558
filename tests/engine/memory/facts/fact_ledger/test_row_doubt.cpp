// What a stored row's doubt is about, read back from its precision and its
// doubt column: a reader may rest an answer only on aspects outside it, so
// anything the column does not say plainly must read as doubt about all.
#include <gtest/gtest.h>

#include "engine/memory/facts/fact_ledger/row_doubt.hpp"

namespace {

using engine::memory::fact_ledger::RowDoubt;
using Aspect = RowDoubt::Aspect;

TEST(RowDoubt, StoredColumnReadsBackByTheContract) {
  struct Case {
    const char* precision;
    std::optional<std::string> column;
    std::optional<std::string> read_as;  // the doubt's text once read
  };
  const Case cases[] = {
      {"exact", std::nullopt, std::nullopt},
      // An exact row is read whole whatever the column holds.
      {"exact", "amount", std::nullopt},
      // Rows from before the column, or from writers that do not say.
      {"approximate", std::nullopt, "amount,count,day,payer,event,refund"},
      {"range", "", "amount,count,day,payer,event,refund"},
      {"approximate", "amount", "amount"},
      {"range", "amount", "amount"},
      // Stored order does not matter; the text is written in one order.
      {"approximate", "day,amount", "amount,day"},
      {"approximate", "payer", "payer"},
      {"approximate", "refund", "refund"},
      // A name this reader does not know may be about anything.
      {"approximate", "amount,colour", "amount,count,day,payer,event,refund"},
      {"approximate", "amount,", "amount,count,day,payer,event,refund"},
      {"approximate", "Amount", "amount,count,day,payer,event,refund"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RowDoubt::of_row(c.precision, c.column).text(), c.read_as)
        << c.precision << " / " << c.column.value_or("NULL");
}

TEST(RowDoubt, OnlyAllowsAnswersRestingOutsideTheDoubt) {
  RowDoubt amount_only;
  amount_only.add(Aspect::amount);
  EXPECT_TRUE(amount_only.only({Aspect::amount}));
  EXPECT_TRUE(amount_only.only({Aspect::amount, Aspect::payer}));
  EXPECT_FALSE(amount_only.only({Aspect::day}));
  EXPECT_TRUE(amount_only.about(Aspect::amount));
  EXPECT_FALSE(amount_only.about(Aspect::day));

  const RowDoubt all = RowDoubt::everything();
  EXPECT_FALSE(all.only({Aspect::amount, Aspect::count, Aspect::day, Aspect::payer}));
  EXPECT_TRUE(RowDoubt{}.only({}));
  EXPECT_TRUE(RowDoubt{}.none());
  EXPECT_EQ(RowDoubt{}.text(), std::nullopt);
}

}  // namespace

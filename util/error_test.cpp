/*
 * Tests that an empty Error is success, that errors compare by identity, and that Errorf keeps
 * causes findable. It also checks status errors' text and codes through wrapping, and that
 * misusing a failed Result ends the process with its error quoted.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include "util/format.h"
#include "util/result.h"

namespace kelm {
namespace {

// A subclass of its own, so As<KindError> has a type to search the chain for.
class KindError : public ErrorBase {
 public:
  std::string Message() const override { return "kind"; }
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "<nil>");
}

TEST(Error, IdentityNotText) {
  Error a = NewError("same");
  Error b = NewError("same");
  // Equal texts do not make equal errors, because each NewError makes its own object.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b));
}

TEST(Error, WrappedCauseStaysFindable) {
  Error kind = MakeError<KindError>();
  Error wrapped = util::Errorf("error creating adapter: %w", kind);
  Error outer = util::Errorf("outer: %w", wrapped);
  EXPECT_EQ(outer.Message(), "outer: error creating adapter: kind");
  EXPECT_TRUE(outer.Is(kind));
  EXPECT_NE(outer.As<KindError>(), nullptr);
  // %v prints the text but does not wrap.
  Error flat = util::Errorf("flat: %v", kind);
  // The chain of flat holds only flat, so neither Is nor As reaches kind.
  EXPECT_FALSE(flat.Is(kind));
  EXPECT_EQ(flat.As<KindError>(), nullptr);
}

}  // namespace
}  // namespace kelm

#include "util/status_error.h"

namespace kelm::util {
namespace {

TEST(StatusError, TextAndCode) {
  Error e = NewStatusError(StatusCode::NotFound, "config file doesn't exist");
  EXPECT_EQ(e.Message(), "rpc error: code = NotFound desc = config file doesn't exist");
  // The code is found behind a %w wrapper. A plain error reads as Unknown and success as OK.
  EXPECT_EQ(StatusCodeOf(Errorf("wrapped: %w", e)), StatusCode::NotFound);
  EXPECT_EQ(StatusCodeOf(NewError("plain")), StatusCode::Unknown);
  EXPECT_EQ(StatusCodeOf(Error()), StatusCode::OK);
  EXPECT_EQ(NewStatusError(StatusCode::FailedPrecondition, "x").Message(),
            "rpc error: code = FailedPrecondition desc = x");
}

// Using a failed result as a value ends the process in every build, the
// release build included, with the error's text quoted as a log value.
TEST(ResultDeathTest, ValueOfAFailedResultEndsTheProcess) {
  // The threadsafe style runs each death check in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> failed(NewError("no such device\nlevel=info msg=forged"));
  // The newline inside the error must come out as a backslash and an n, so the forged text cannot
  // start a log line of its own.
  EXPECT_DEATH((void)failed.value(),
               "^fatal: the value of a failed result was used; its error: "
               "\"no such device\\\\nlevel=info msg=forged\"\n");
  EXPECT_DEATH((void)failed->size(), "the value of a failed result was used");
  EXPECT_DEATH((void)std::move(failed).value(), "the value of a failed result was used");
  // Making a failed Result from an empty Error is itself fatal, before any value is used.
  EXPECT_DEATH((void)Result<int>{Error()}, "^fatal: a failed result was made from no error\n");

  Result<std::string> good(std::string("fine"));
  EXPECT_EQ(good.value(), "fine");
  EXPECT_EQ(good->size(), 4u);
}

}  // namespace
}  // namespace kelm::util

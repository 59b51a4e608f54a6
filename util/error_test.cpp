#include "util/error.h"

#include <gtest/gtest.h>

#include "util/format.h"

namespace kelm {
namespace {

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
  EXPECT_EQ(StatusCodeOf(Errorf("wrapped: %w", e)), StatusCode::NotFound);
  EXPECT_EQ(StatusCodeOf(NewError("plain")), StatusCode::Unknown);
  EXPECT_EQ(StatusCodeOf(Error()), StatusCode::OK);
  EXPECT_EQ(NewStatusError(StatusCode::FailedPrecondition, "x").Message(),
            "rpc error: code = FailedPrecondition desc = x");
}

}  // namespace
}  // namespace kelm::util

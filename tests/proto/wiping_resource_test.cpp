// The memory resource behind reply decoding hands blocks back only after wiping them.
#include "proto/wiping_resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

namespace {

// Counts the blocks given back and whether each held only zero bytes at that moment (when
// the block is still ours to read).
class CheckingUpstream final : public boost::json::memory_resource {
 public:
  int returned = 0;
  int dirty = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    return boost::json::storage_ptr().get()->allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    ++returned;
    auto* b = static_cast<const unsigned char*>(p);
    if (std::any_of(b, b + bytes, [](unsigned char c) { return c != 0; })) ++dirty;
    boost::json::storage_ptr().get()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const boost::json::memory_resource& o) const noexcept override {
    return this == &o;
  }
};

TEST(WipingResource, BlocksGoBackWiped) {
  CheckingUpstream upstream;
  {
    proto::WipingResource wiping(&upstream);
    void* p = wiping.allocate(64, 8);
    std::memset(p, 0xA5, 64);
    wiping.deallocate(p, 64, 8);
    EXPECT_EQ(upstream.returned, 1);

    // A whole parse as the decoder runs it: arena and document on top of the wiping resource.
    boost::json::monotonic_resource arena(1024, boost::json::storage_ptr(&wiping));
    boost::json::parser parser{boost::json::storage_ptr(&arena)};
    parser.reset(boost::json::storage_ptr(&arena));
    std::string text = R"({"token":")" + std::string(5000, 's') + R"("})";
    boost::system::error_code ec;
    parser.write(text.data(), text.size(), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(parser.release().at("token").as_string().size(), 5000u);
  }
  EXPECT_GT(upstream.returned, 1);
  EXPECT_EQ(upstream.dirty, 0);
}

}  // namespace

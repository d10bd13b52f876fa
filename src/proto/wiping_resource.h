// A memory resource for decoding replies that carry secrets (the resume token): every block is
// wiped before it goes back to the upstream resource, so the parser's copies of the text do not
// outlive the decoded document in freed memory.
#pragma once

#include <cstddef>

#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>

namespace proto {

class WipingResource final : public boost::json::memory_resource {
 public:
  // `upstream` must outlive this resource; the default is Boost.JSON's default resource.
  explicit WipingResource(boost::json::memory_resource* upstream = boost::json::storage_ptr().get())
      : upstream_(upstream) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override;

  boost::json::memory_resource* upstream_;
};

}  // namespace proto

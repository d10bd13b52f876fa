#include "proto/wiping_resource.h"

#include "ssh/secret.h"

namespace proto {

void* WipingResource::do_allocate(std::size_t bytes, std::size_t align) {
  return upstream_->allocate(bytes, align);
}

void WipingResource::do_deallocate(void* p, std::size_t bytes, std::size_t align) {
  ssh::wipeMemory(p, bytes);
  upstream_->deallocate(p, bytes, align);
}

bool WipingResource::do_is_equal(const boost::json::memory_resource& other) const noexcept {
  return this == &other;
}

}  // namespace proto

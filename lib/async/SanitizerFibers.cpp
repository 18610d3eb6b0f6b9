// Sanitizer builds switch coroutine stacks through ucontext, whose switches AddressSanitizer is
// told about (the default assembly switch is invisible to it and gives false reports). The
// distribution's Boost.Context library is built for the assembly switch, so the one definition the
// ucontext switch needs from the library is here: each thread's record of the running context,
// made on first use and freed when the thread ends.
#if defined(BOOST_USE_UCONTEXT)
#include <boost/context/fiber.hpp>

#include <memory>

namespace boost::context::detail {

fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local std::unique_ptr<fiber_activation_record> main = std::make_unique<fiber_activation_record>();
  thread_local fiber_activation_record* current = main.get();
  return current;
}

}  // namespace boost::context::detail
#endif

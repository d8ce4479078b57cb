#pragma once
// Blocking work handed from a coroutine to an executor of blocking threads: the coroutine suspends
// (its worker stays free) and resumes on its own executor once the job has returned.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvel::support {

// Runs `job` on `blocking`; an exception thrown by the job is rethrown in the awaiting coroutine, and
// so is the executor's failure to take the job (a pool that cannot start a thread for it): the
// coroutine never waits for a job nobody runs.
template <class Executor, class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking_on(Executor blocking, F job) {
  using R = std::invoke_result_t<F>;
  auto done = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
      [blocking](auto handler, F work) mutable {
        auto resume = asio::get_associated_executor(handler);
        // Held outside the job, so that a post that throws still leaves the handler to complete.
        auto waiting = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        auto complete = [waiting, resume](std::exception_ptr error, std::optional<R> value) {
          asio::post(resume, [waiting, error, value = std::move(value)]() mutable {
            std::move(**waiting)(error, std::move(value));
          });
        };
        try {
          asio::post(blocking, [complete, work = std::move(work)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(work());
            } catch (...) {
              error = std::current_exception();
            }
            complete(error, std::move(value));
          });
        } catch (...) {
          complete(std::current_exception(), std::nullopt);
        }
      },
      asio::use_awaitable, std::move(job));
  co_return std::move(*done);
}

}  // namespace quorvel::support

#pragma once
// Awaits an Arrow future from an Asio coroutine: the coroutine resumes on its own executor once
// the future completes (the future's callback only posts the resumption).
#include <arrow/util/future.h>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "query_engine/execution/async_primitives.hpp"

namespace quorvel::query_engine {

template <class T>
asio::awaitable<arrow::Result<T>> await_future(arrow::Future<T> future) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [](auto handler, arrow::Future<T> f) {
        Completion<> h = detail::make_completion<>(std::move(handler));
        f.AddCallback([h = std::move(h)](const arrow::Result<T>&) mutable { h(); });
      },
      asio::use_awaitable, future);
  co_return future.MoveResult();
}

}  // namespace quorvel::query_engine

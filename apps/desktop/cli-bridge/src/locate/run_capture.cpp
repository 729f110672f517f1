#include "run_capture.hpp"

#include <utility>

#include "tavrix/runtime/runtime.hpp"

namespace tavrix::bridge::detail {

namespace {

// Wrapped so the one-shot can hand it back when nobody waits any more.
using Capture = std::optional<Result<process::Captured, process::IoError>>;

rt::Task<void> capture_into(process::PipeReader pipe, std::size_t cap, rt::OneshotSender<Capture> tx) {
  auto r = co_await process::read_all(std::move(pipe), cap);
  (void)std::move(tx).send(Capture(std::move(r)));
}

struct Gathered {
  process::ExitStatus status;
  Result<Capture, rt::RecvError> out;
  Result<Capture, rt::RecvError> err;
};

// Sees the exit without reaping: should something the child started still
// hold a pipe past the limit, the group kill must still reach it.
rt::Task<Gathered> gather(process::Child* child, rt::OneshotReceiver<Capture>* out, rt::OneshotReceiver<Capture>* err) {
  auto status = co_await child->exited();
  auto o = co_await out->recv();
  auto e = co_await err->recv();
  co_return Gathered{status, std::move(o), std::move(e)};
}

}  // namespace

rt::Task<Result<RunOutput, RunFailure>> run_captured(process::SpawnSpec spec, std::size_t out_cap,
                                                     std::size_t err_cap,
                                                     std::chrono::steady_clock::duration limit) {
  auto ex = co_await rt::this_executor();
  auto started = process::spawn(ex, spec);
  if (!started) co_return err(RunFailure::spawn_failed);
  process::Child child = std::move(started).value();

  auto [out_tx, out_rx] = rt::oneshot<Capture>();
  auto [err_tx, err_rx] = rt::oneshot<Capture>();
  // Both pipes are drained at once, so a child that fills one never blocks.
  rt::spawn(ex, capture_into(child.take_stdout().value_or(process::PipeReader{}), out_cap, std::move(out_tx)));
  rt::spawn(ex, capture_into(child.take_stderr().value_or(process::PipeReader{}), err_cap, std::move(err_tx)));

  auto done = co_await rt::with_timeout(limit, gather(&child, &out_rx, &err_rx));
  if (!done) {
    // The whole group: a launcher script's real program would otherwise keep
    // running and hold the pipes.
    child.kill_group();
    (void)co_await child.wait();
    co_return err(RunFailure::timed_out);
  }
  Gathered g = std::move(done).value();
  (void)co_await child.wait();
  if (!g.out || !*g.out || !**g.out || !g.err || !*g.err || !**g.err) co_return err(RunFailure::read_failed);
  co_return RunOutput{g.status, std::move(***g.out), std::move(***g.err)};
}

}  // namespace tavrix::bridge::detail

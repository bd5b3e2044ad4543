#pragma once
// What the shell hands to commands, handlers and background tasks: the four
// shared records of the process and the desktop facilities. Built once at
// start-up; tests build one with fakes where a real facility cannot run.
#include <functional>
#include <memory>

#include "app/update_status.hpp"
#include "blender/getblender_status.hpp"
#include "platform/autostart.hpp"
#include "platform/dialogs.hpp"
#include "platform/idle.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "shared/shared.hpp"
#include "submit/submitter.hpp"

namespace corvane {

class TaskPool;  // the async runtime, foundation/task_pool.hpp

struct AppContext {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Submitter> submitter;
  std::shared_ptr<UpdateStatus> update;
  std::shared_ptr<getblender::Status> download;

  std::shared_ptr<Opener> opener;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<IdleClock> idle;

  // Runs a function on the main (event-loop) thread; set by the window shell.
  // Tests without a shell run it on the calling thread.
  std::function<void(std::function<void()>)> run_on_main;

  // The async runtime. Declared last so that it is destroyed first: its
  // destructor finishes the running tasks while everything above still lives.
  std::shared_ptr<TaskPool> tasks;
};

}  // namespace corvane

#include "batch.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "cleaning/clean.h"
#include "cleaning/image.h"
#include "cleaning/workspace.h"
#include "common/console.h"
#include "common/fs.h"
#include "common/machine.h"
#include "common/paths.h"
#include "common/progress.h"
#include "document/layout.h"

namespace printprep {
namespace {

// What the rest of the process holds besides the pages: the program and its
// libraries, the listing and the page records, the document's bookkeeping.
constexpr uint64_t kProcessMarginBytes = uint64_t{64} << 20;
// Address space each worker thread reserves for its stack (the usual
// default), which counts against an address-space limit.
constexpr uint64_t kThreadStackBytes = uint64_t{8} << 20;

// One page after one flow of the cleaning routine: load, clean, commit.
std::vector<img> cleanOneByOne(const std::vector<std::string>& paths) {
  cleaningWorkspace ws;
  std::vector<img> imgs;
  for (size_t i = 0; i < paths.size(); ++i) {
    result<img> page = hdImageNormal3(paths[i], ws);
    if (page) imgs.push_back(std::move(page).value());
    statusUpdate(i + 1);
  }
  return imgs;
}

// Pages cleaned by several workers and committed in order by the thread
// that runs the pipeline.
//
// Workers take the entries in listing order, read each file, and start its
// cleaning in that order too, each once its estimated memory fits in the
// budget beside everything else held: the workspaces of the workers (at the
// largest page each has cleaned, as their buffers stay that large) and the
// PNG bytes of the pages that wait to be written. A page that does not fit
// waits; once no other page is in flight it runs alone whatever its size,
// as in a run on one thread. While a page waits for memory, every worker
// that stops gives its workspace back.
//
// A page whose cleaning ran out of memory while another was in flight is
// tried again alone before it counts as failed, so the outcome under any
// memory limit is that of a run on one thread.
class pipeline {
 public:
  pipeline(const std::vector<std::string>& paths, unsigned workerCount, uint64_t budgetBytes)
      : paths_(paths), pages_(paths.size()), workers_(workerCount), budget_(budgetBytes) {}

  // The page records; nullopt when no worker thread could be started (no
  // page has been touched then).
  std::optional<std::vector<img>> run(batchStats* stats);

 private:
  struct page {
    bool ready = false;
    // The file as the worker read it; nullopt when it could not be opened
    // or read.
    std::optional<loadedInput> input;
    std::optional<cleanedImage> cleaned;  // nullopt: skipped without a message
    std::vector<uint8_t> png;
    uint64_t heldBytes = 0;  // counted in charged_ until it is written
  };
  struct worker {
    // Made when a page needs it; given back (null) while memory is short.
    std::unique_ptr<cleaningWorkspace> ws;
    uint64_t charge = 0;    // estimated bytes its workspace holds
    bool inFlight = false;  // cleaning a page
    bool shared = false;    // another page was in flight during its current page
  };

  void work(worker& me);
  void workOn(worker& me, size_t index);
  // Some page waits for memory: workers that stop give theirs back.
  bool memoryWanted() const { return blocked_ || retrying_ != 0; }
  bool fits(const worker& me, uint64_t needBytes) const {
    // Alone: nothing else in flight, no other workspace, no page waiting.
    return charged_ - me.charge + needBytes <= budget_ || (inFlight_ == 0 && charged_ == me.charge);
  }
  void beginPage(worker& me, uint64_t chargeBytes);
  // Gives me's workspace back. keepFile: the page goes on, in a new
  // workspace that holds only the file read (this may throw
  // std::bad_alloc); else nothing is allocated.
  void releaseWorkspace(worker& me, bool keepFile);
  std::vector<img> commitInOrder();

  const std::vector<std::string>& paths_;
  std::vector<page> pages_;
  std::vector<worker> workers_;
  const uint64_t budget_;

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t nextClaim_ = 0;    // the next entry a worker takes
  size_t nextStart_ = 0;    // the next entry whose cleaning may start
  size_t inFlight_ = 0;     // pages being cleaned
  uint64_t charged_ = 0;    // estimated bytes held: workspaces and waiting pages
  uint64_t workspaceBytes_ = 0;  // the workspaces' part of charged_
  bool blocked_ = false;    // the next page waits for memory
  size_t retrying_ = 0;     // pages waiting to be tried again alone
  std::vector<std::vector<uint8_t>> spareBuffers_;  // PNG buffers of written pages
  batchStats stats_;
};

// A cleaning, or the encoding after it, that memory did not suffice for.
bool ranOutOfMemory(const std::variant<cleanedImage, cleaningFailure>& prepared) {
  if (const auto* failed = std::get_if<cleaningFailure>(&prepared)) return failed->memoryShort;
  const status& encoded = std::get<cleanedImage>(prepared).encoded;
  return !encoded && encoded.reason<resourceError>() == resourceError::outOfMemory;
}

void pipeline::releaseWorkspace(worker& me, bool keepFile) {
  if (keepFile) {
    auto fresh = std::make_unique<cleaningWorkspace>();
    fresh->fileBytes.swap(me.ws->fileBytes);
    me.ws = std::move(fresh);
  } else {
    me.ws.reset();
  }
  charged_ -= me.charge;
  workspaceBytes_ -= me.charge;
  me.charge = 0;
}

// Under the lock: me's page is in flight from now on.
void pipeline::beginPage(worker& me, uint64_t chargeBytes) {
  charged_ = charged_ - me.charge + chargeBytes;
  workspaceBytes_ = workspaceBytes_ - me.charge + chargeBytes;
  me.charge = chargeBytes;
  ++inFlight_;
  me.inFlight = true;
  me.shared = inFlight_ > 1;
  if (me.shared) {
    for (worker& other : workers_) {
      if (other.inFlight) other.shared = true;
    }
  }
  stats_.mostPagesInFlight = std::max(stats_.mostPagesInFlight, inFlight_);
  stats_.mostMemoryCharged = std::max(stats_.mostMemoryCharged, charged_);
}

void pipeline::workOn(worker& me, size_t index) {
  if (!me.ws) me.ws = std::make_unique<cleaningWorkspace>();
  result<loadedInput> loaded = loadInput(paths_[index], *me.ws);
  const uint64_t estimate = loaded ? loaded->memoryEstimateBytes : 0;
  {
    std::unique_lock lock(mutex_);
    while (nextStart_ != index) {
      if (memoryWanted() && me.charge != 0) {
        releaseWorkspace(me, true);
        changed_.notify_all();
      }
      changed_.wait(lock);
    }
    if (!loaded) {
      ++nextStart_;
      pages_[index].input.reset();
      pages_[index].ready = true;
      changed_.notify_all();
      return;
    }
    for (;;) {
      if (retrying_ == 0 && fits(me, std::max(me.charge, estimate))) break;
      if (!blocked_ || me.charge != 0) {
        blocked_ = true;
        if (me.charge != 0) releaseWorkspace(me, true);
        changed_.notify_all();
      }
      changed_.wait(lock);
    }
    blocked_ = false;
    ++nextStart_;
    beginPage(me, std::max(me.charge, estimate));
    changed_.notify_all();
  }

  std::variant<cleanedImage, cleaningFailure> prepared = prepareCleaned(*me.ws);
  // Beside other pages, memory may have run short only because of them:
  // alone the page gets what a run on one thread gives it.
  bool again = false;
  if (ranOutOfMemory(prepared)) {
    std::unique_lock lock(mutex_);
    if (me.shared) {
      --inFlight_;
      me.inFlight = false;
      ++retrying_;
      releaseWorkspace(me, true);
      changed_.notify_all();
      // Alone: the pages in flight end, and every other workspace is given
      // back. Pages after this one that wait to be written stay, as they
      // cannot be written before it.
      changed_.wait(lock, [&] { return inFlight_ == 0 && workspaceBytes_ == 0; });
      --retrying_;
      ++stats_.pagesRetriedAlone;
      beginPage(me, estimate);
      again = true;
    }
  }
  if (again) prepared = prepareCleaned(*me.ws);

  std::lock_guard lock(mutex_);
  --inFlight_;
  me.inFlight = false;
  page& p = pages_[index];
  p.input = std::move(loaded).value();
  if (auto* cleaned = std::get_if<cleanedImage>(&prepared)) {
    p.cleaned = *cleaned;
    p.png.swap(me.ws->png);
    if (!spareBuffers_.empty()) {
      me.ws->png.swap(spareBuffers_.back());
      spareBuffers_.pop_back();
    }
    p.heldBytes = p.png.capacity();
    charged_ += p.heldBytes;
    stats_.mostMemoryCharged = std::max(stats_.mostMemoryCharged, charged_);
  }
  p.ready = true;
  // Memory is short for the next page: give this workspace back.
  if (memoryWanted()) releaseWorkspace(me, false);
  changed_.notify_all();
}

void pipeline::work(worker& me) {
  for (;;) {
    size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      if (nextClaim_ == paths_.size()) break;
      index = nextClaim_++;
    }
    try {
      workOn(me, index);
    } catch (const std::bad_alloc&) {
      // Only bookkeeping allocations get here (the cleaning turns a lack of
      // memory into a failure of its own). The page still takes its turn to
      // start, which the pages after it wait for, leaves nothing held, and
      // is cleaned again at its turn to be written, as on one thread.
      // Nothing here allocates.
      std::unique_lock lock(mutex_);
      if (me.inFlight) {
        --inFlight_;
        me.inFlight = false;
      }
      releaseWorkspace(me, false);
      if (nextStart_ <= index) {
        changed_.wait(lock, [&] { return nextStart_ == index; });
        ++nextStart_;
      }
      pages_[index].input.reset();
      pages_[index].cleaned.reset();
      pages_[index].ready = true;
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  releaseWorkspace(me, false);
  changed_.notify_all();
}

std::vector<img> pipeline::commitInOrder() {
  std::vector<img> imgs;
  for (size_t i = 0; i < pages_.size(); ++i) {
    page p;
    {
      std::unique_lock lock(mutex_);
      // Wake now and then to keep the status line's clock going.
      while (!changed_.wait_for(lock, std::chrono::milliseconds(250), [&] { return pages_[i].ready; })) {
        lock.unlock();
        statusUpdate(i);
        lock.lock();
      }
      p = std::move(pages_[i]);
    }
    // A file read ahead of its turn that has changed since, or could not be
    // read then, is cleaned again now, at the moment a run on one thread
    // would read it: an earlier page of this run may have written it (a
    // link into the folder's own gray3).
    if (!p.input || !inputUnchanged(paths_[i], *p.input)) {
      std::unique_ptr<cleaningWorkspace> ws = std::make_unique<cleaningWorkspace>();
      result<img> again = hdImageNormal3(paths_[i], *ws);
      if (again) imgs.push_back(std::move(again).value());
    } else if (p.cleaned) {
      result<img> committed = commitCleaned(p.input->outputPath, *p.cleaned, p.png);
      if (committed) imgs.push_back(std::move(committed).value());
    }
    {
      std::lock_guard lock(mutex_);
      charged_ -= p.heldBytes;
      // The buffer serves a later page, unless memory is short.
      if (!memoryWanted() && spareBuffers_.size() < workers_.size() && p.png.capacity() != 0) {
        spareBuffers_.push_back(std::move(p.png));
      }
      changed_.notify_all();
    }
    statusUpdate(i + 1);
  }
  return imgs;
}

std::optional<std::vector<img>> pipeline::run(batchStats* stats) {
  // Workers never take the interrupt signals: the handler, which removes
  // the temporary file being written, then always runs on this thread, the
  // only one that writes files.
  sigset_t interrupts;
  sigset_t previous;
  sigemptyset(&interrupts);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, s);
  pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
  std::vector<std::thread> threads;
  threads.reserve(workers_.size());
  for (worker& w : workers_) {
    try {
      threads.emplace_back([this, &w] { work(w); });
    } catch (const std::system_error&) {
      break;  // fewer workers then
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (threads.empty()) return std::nullopt;
  stats_.workersStarted = static_cast<unsigned>(threads.size());

  std::vector<img> imgs = commitInOrder();
  for (std::thread& t : threads) t.join();
  if (stats != nullptr) *stats = stats_;
  return imgs;
}

}  // namespace

runLimits machineLimits(size_t entryCount) {
  runLimits limits;
  limits.workers = static_cast<unsigned>(std::clamp<size_t>(usableCpus(), 1, std::max<size_t>(entryCount, 1)));
  const uint64_t available = memoryAvailableBytes();
  const uint64_t margin = kProcessMarginBytes + uint64_t{limits.workers} * kThreadStackBytes;
  limits.memoryBudgetBytes = available > margin ? available - margin : 0;
  return limits;
}

std::vector<img> cleanEntries(const std::vector<std::string>& entryPaths, const runLimits& limits,
                              batchStats* stats) {
  const unsigned workers = static_cast<unsigned>(std::min<size_t>(limits.workers, entryPaths.size()));
  if (workers > 1) {
    std::optional<std::vector<img>> imgs;
    try {
      pipeline p(entryPaths, workers, limits.memoryBudgetBytes);
      imgs = p.run(stats);
    } catch (const std::bad_alloc&) {
      // Not even the pipeline's bookkeeping fits; nothing has been cleaned.
    }
    if (imgs) return std::move(*imgs);
  }
  if (stats != nullptr) *stats = batchStats{};
  return cleanOneByOne(entryPaths);
}

int runBatch(const std::vector<std::string>& args, const runLimits* limits) {
  if (args.size() < 2) {
    consoleLine("[ERROR] 请输入要处理的目录!!");
    return 0;
  }
  const std::string& directory = args[1];
  result<std::vector<dirEntry>> listing = listDirectory(directory);
  if (!listing) {
    consoleLine("[ERROR] 读取目录[" + directory + "]错误");
    return 0;
  }

  // Paths are cleaned lexically, but the kernel resolves "link/.." after
  // following the link: where the cleaned argument names another directory
  // than the one listed, every path keeps the argument's ".." elements. The
  // entry paths are made here in their final form; what is built from them
  // (the cleaned files' paths) keeps them as they are.
  const dotDot rule = sameFile(directory, pathClean(directory)) ? dotDot::lexical : dotDot::kept;
  std::vector<std::string> entryPaths;
  for (const dirEntry& entry : listing.value()) {
    if (entry.isDirectory) continue;
    if (entry.name.front() == '.') continue;
    entryPaths.push_back(pathJoin({directory, entry.name}, rule));
  }
  runLimits chosen = limits != nullptr ? *limits : machineLimits(entryPaths.size());
  // The line counts the entries that are images by their first bytes.
  statusStart(entryPaths.size(), [&entryPaths](size_t i) { return fileLooksLikeImage(entryPaths[i]); });
  const std::vector<img> imgs = cleanEntries(entryPaths, chosen, nullptr);
  statusFinish();
  createPdf(imgs, pathJoin({directory, "pdf/print.pdf"}, rule));
  return 0;
}

}  // namespace printprep

#include "batch.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <new>
#include <exception>
#include <thread>
#include <variant>

#include "admission.h"
#include "cleaning/clean.h"
#include "cleaning/image.h"
#include "cleaning/workspace.h"
#include "common/console.h"
#include "common/fs.h"
#include "common/machine.h"
#include "common/paths.h"
#include "common/progress.h"
#include "common/scope.h"
#include "document/layout.h"

namespace printprep {
namespace {

// What the rest of the process holds besides the pages: the program and its
// libraries, the listing and the page records, the document's bookkeeping.
constexpr uint64_t kProcessMarginBytes = uint64_t{64} << 20;
// Address space each worker thread reserves for its stack (the usual
// default), which counts against an address-space limit.
constexpr uint64_t kThreadStackBytes = uint64_t{8} << 20;

// Cleans and commits the page at path on this thread, in ws (made when
// missing), as one flow of the cleaning routine; its record goes to imgs,
// which has room for it, so keeping it needs no memory.
void cleanOne(const std::string& path, std::unique_ptr<cleaningWorkspace>& ws, std::vector<img>& imgs) {
  try {
    if (!ws) ws = std::make_unique<cleaningWorkspace>();
  } catch (const std::bad_alloc&) {
    return;  // no memory even for an empty workspace: the page is skipped
  }
  // The routine turns every lack of memory into a failure of the page.
  result<img> page = hdImageNormal3(path, *ws);
  if (page) imgs.push_back(std::move(page).value());
}

// One page after another on the calling thread, in one workspace.
void cleanOneByOne(const std::vector<std::string>& paths, std::vector<img>& imgs) {
  std::unique_ptr<cleaningWorkspace> ws;
  for (size_t i = 0; i < paths.size(); ++i) {
    cleanOne(paths[i], ws, imgs);
    statusUpdate(i + 1);
  }
}

// Pages cleaned by several workers and committed in order by the thread
// that runs the pipeline, in three parts:
//
// - Admission (admission.h) decides from what is held whether a page may
//   start.
// - Ordered start: pages start in listing order. The worker whose page is
//   next holds the turn to start: it reads the file (only then, so a file
//   is never held ahead of its turn), and starts the page once admission
//   lets it; a page that does not fit waits with nothing held, so that
//   memory frees up (every worker that stops meanwhile gives its workspace
//   back), and reads its file again once it may start.
// - In-order commit: the calling thread takes the pages in listing order,
//   prints each page's line and writes its file. A page that a worker could
//   not finish (memory ran out for it or for its file, or the file could not
//   be read ahead of its turn) and a page whose file changed since it was
//   read are cleaned at their turn by the committer itself, alone: it waits
//   until no page is in flight and no workspace is held, then runs the
//   one-thread path. So the outcome under any memory limit is that of a run
//   on one thread.
class pipeline {
 public:
  pipeline(const std::vector<std::string>& paths, unsigned workerCount, uint64_t budgetBytes)
      : paths_(paths), pages_(paths.size()), workers_(workerCount), admission_(budgetBytes) {
    spares_.reserve(workerCount);
  }

  // Cleans every page, its record going to imgs (which has room for all).
  // False when no worker thread could be started: no page has been touched
  // then.
  bool run(std::vector<img>& imgs, batchStats* stats);

 private:
  enum class pageState {
    pending,        // not settled by a worker yet
    cleaned,        // png holds its bytes, input and cleaned what it was made from
    refused,        // skipped without a message
    readAgain,      // the file could not be read ahead of its turn
    shortOfMemory,  // memory ran out for it beside the others
  };
  struct page {
    pageState state = pageState::pending;
    loadedInput input;
    cleanedImage cleaned;
    std::vector<uint8_t> png;  // charged until it is written
  };
  struct worker {
    // Made when a page needs it, given back (null) while memory is short;
    // only its worker touches it outside the lock.
    std::unique_ptr<cleaningWorkspace> ws;
    uint64_t charge = 0;   // bytes charged for ws
    bool holding = false;  // may hold a workspace (counted in holders_)
  };

  void work(worker& me);
  void cleanPage(worker& me, size_t index);
  // The rest of the run waits while memory is short: for the next page to
  // start, or for the committer to clean one alone.
  bool memoryWanted() const { return headWaits_ || committerAlone_; }
  // Under the lock: me's workspace charge becomes bytes.
  void setCharge(worker& me, uint64_t bytes);
  // Under the lock: me gives its workspace back. Allocates nothing.
  void giveBack(worker& me);
  // Under the lock: the spare PNG buffers are freed.
  void dropSpares();
  void commitInOrder(std::vector<img>& imgs);
  void cleanAlone(size_t index, bool memoryShort, std::vector<img>& imgs);

  const std::vector<std::string>& paths_;
  std::vector<page> pages_;
  std::vector<worker> workers_;

  std::mutex mutex_;
  std::condition_variable changed_;
  admission admission_;
  size_t nextClaim_ = 0;  // the next entry a worker takes
  size_t nextStart_ = 0;  // the entry whose turn it is to start
  size_t holders_ = 0;    // workers that may hold a workspace
  bool headWaits_ = false;       // the next page waits for memory
  bool committerAlone_ = false;  // the committer cleans a page alone
  bool stopping_ = false;        // the committer is done: workers stop
  // PNG buffers of written pages, for later pages; charged while kept.
  std::vector<std::vector<uint8_t>> spares_;
};

// A cleaning, or the encoding after it, that memory did not suffice for.
bool ranOutOfMemory(const std::variant<cleanedImage, cleaningFailure>& prepared) {
  if (const auto* failed = std::get_if<cleaningFailure>(&prepared)) return failed->memoryShort;
  const status& encoded = std::get<cleanedImage>(prepared).encoded;
  return !encoded && encoded.reason<resourceError>() == resourceError::outOfMemory;
}

void pipeline::setCharge(worker& me, uint64_t bytes) {
  admission_.release(me.charge);
  admission_.hold(bytes);
  me.charge = bytes;
}

void pipeline::giveBack(worker& me) {
  me.ws.reset();
  admission_.release(me.charge);
  me.charge = 0;
  if (me.holding) {
    me.holding = false;
    --holders_;
  }
}

void pipeline::dropSpares() {
  for (const std::vector<uint8_t>& spare : spares_) admission_.release(spare.capacity());
  spares_.clear();
}

void pipeline::cleanPage(worker& me, size_t index) {
  page& p = pages_[index];
  // Whatever way this ends, the page is settled, and the committer takes
  // it from there; a worker that stops while memory is short holds nothing.
  pageState outcome = pageState::readAgain;
  scopeGuard settle([&] {
    std::lock_guard lock(mutex_);
    p.state = outcome;
    if (outcome == pageState::shortOfMemory || memoryWanted()) giveBack(me);
    changed_.notify_all();
  });
  {
    std::unique_lock lock(mutex_);
    while (!stopping_ && nextStart_ != index) {
      if (memoryWanted() && me.holding) {
        giveBack(me);
        changed_.notify_all();
      }
      changed_.wait(lock);
    }
    if (stopping_) return;
  }
  // This worker holds the turn to start; the next page gets it once this
  // one has started, or has given up.
  scopeGuard passTurn([&] {
    std::lock_guard lock(mutex_);
    ++nextStart_;
    changed_.notify_all();
  });

  result<loadedInput> loaded = error{};
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      while (!stopping_ && committerAlone_) {
        if (me.holding) {
          giveBack(me);
          changed_.notify_all();
        }
        changed_.wait(lock);
      }
      if (stopping_) return;
      if (!me.holding) {
        me.holding = true;
        ++holders_;
      }
    }
    if (!me.ws) me.ws = std::make_unique<cleaningWorkspace>();
    loaded = loadInput(paths_[index], *me.ws);
    if (!loaded) {
      if (loaded.reason<resourceError>() == resourceError::outOfMemory) outcome = pageState::shortOfMemory;
      return;
    }
    const uint64_t estimate = loaded->memoryEstimateBytes;
    std::unique_lock lock(mutex_);
    // The file read is held from now on.
    setCharge(me, std::max<uint64_t>(me.charge, me.ws->fileBytes.capacity()));
    if (!memoryWanted() && admission_.mayStart(estimate, me.charge)) {
      setCharge(me, std::max(me.charge, estimate));
      admission_.pageStarted();
      break;
    }
    // Not now: wait with nothing held, and read the file again once the
    // page may start.
    headWaits_ = true;
    scopeGuard waited([&] { headWaits_ = false; });  // runs under the lock, taken before it
    giveBack(me);
    dropSpares();
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopping_ || (!committerAlone_ && admission_.mayStart(estimate, 0)); });
    if (stopping_) return;
  }
  scopeGuard ended([&] {
    std::lock_guard lock(mutex_);
    admission_.pageEnded();
    changed_.notify_all();
  });
  passTurn.fire();

  std::variant<cleanedImage, cleaningFailure> prepared = prepareCleaned(*me.ws);
  if (ranOutOfMemory(prepared)) {
    outcome = pageState::shortOfMemory;
    return;
  }
  auto* cleaned = std::get_if<cleanedImage>(&prepared);
  if (cleaned == nullptr) {
    outcome = pageState::refused;
    return;
  }
  std::lock_guard lock(mutex_);
  p.input = std::move(loaded).value();
  p.cleaned = std::move(*cleaned);
  p.png.swap(me.ws->png);
  admission_.hold(p.png.capacity());
  if (!spares_.empty()) {
    admission_.release(spares_.back().capacity());
    me.ws->png.swap(spares_.back());
    spares_.pop_back();
  }
  outcome = pageState::cleaned;
}

void pipeline::work(worker& me) {
  for (;;) {
    size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || nextClaim_ == paths_.size()) break;
      index = nextClaim_++;
    }
    try {
      cleanPage(me, index);
    } catch (const std::bad_alloc&) {
      // Memory ran out in the page's bookkeeping (its workspace, its
      // paths): the page was settled on the way out, to be cleaned alone at
      // its turn.
    }
  }
  std::lock_guard lock(mutex_);
  giveBack(me);
  changed_.notify_all();
}

void pipeline::cleanAlone(size_t index, bool memoryShort, std::vector<img>& imgs) {
  scopeGuard together([&] {
    std::lock_guard lock(mutex_);
    committerAlone_ = false;
    changed_.notify_all();
  });
  {
    std::unique_lock lock(mutex_);
    committerAlone_ = true;
    dropSpares();
    changed_.notify_all();
    changed_.wait(lock, [&] { return admission_.pagesInFlight() == 0 && holders_ == 0; });
    if (memoryShort) {
      // Pages after this one cleaned meanwhile would hold memory a run on
      // one thread does not hold now: they are cleaned again at their turn.
      for (size_t later = index + 1; later < pages_.size(); ++later) {
        page& p = pages_[later];
        if (p.state != pageState::cleaned) continue;
        admission_.release(p.png.capacity());
        std::vector<uint8_t>().swap(p.png);
        p.state = pageState::shortOfMemory;
      }
    }
  }
  uint64_t charged = 0;
  scopeGuard uncharge([&] {
    std::lock_guard lock(mutex_);
    admission_.release(charged);
  });
  std::unique_ptr<cleaningWorkspace> ws;  // given back before the others go on
  try {
    ws = std::make_unique<cleaningWorkspace>();
  } catch (const std::bad_alloc&) {
    return;
  }
  // The one-thread path, with the workspace charged once the file tells
  // its size.
  result<loadedInput> loaded = loadInput(paths_[index], *ws);
  if (!loaded) return;
  {
    std::lock_guard lock(mutex_);
    charged = loaded->memoryEstimateBytes;
    admission_.hold(charged);
  }
  std::variant<cleanedImage, cleaningFailure> prepared = prepareCleaned(*ws);
  if (const auto* cleaned = std::get_if<cleanedImage>(&prepared)) {
    result<img> committed = commitCleaned(loaded->outputPath, *cleaned, ws->png);
    if (committed) imgs.push_back(std::move(committed).value());
  }
}

void pipeline::commitInOrder(std::vector<img>& imgs) {
  for (size_t i = 0; i < pages_.size(); ++i) {
    page p;
    {
      std::unique_lock lock(mutex_);
      // Wake now and then to keep the status line's clock going.
      while (!changed_.wait_for(lock, std::chrono::milliseconds(250),
                                [&] { return pages_[i].state != pageState::pending; })) {
        lock.unlock();
        statusUpdate(i);
        lock.lock();
      }
      p = std::move(pages_[i]);
    }
    scopeGuard written([&] {
      std::lock_guard lock(mutex_);
      admission_.release(p.png.capacity());
      // The buffer serves a later page, unless memory is short.
      if (!memoryWanted() && spares_.size() < workers_.size() && p.png.capacity() != 0) {
        admission_.hold(p.png.capacity());
        spares_.push_back(std::move(p.png));  // room reserved: no allocation
      }
      changed_.notify_all();
    });
    switch (p.state) {
      case pageState::cleaned: {
        // A file read ahead of its turn that has changed since is cleaned
        // again now, when a run on one thread would read it: an earlier
        // page of this run may have written it (a link into the folder's
        // own gray3).
        bool unchanged = false;
        try {
          unchanged = inputUnchanged(paths_[i], p.input);
        } catch (const std::bad_alloc&) {
        }
        if (!unchanged) {
          cleanAlone(i, false, imgs);
          break;
        }
        result<img> committed = commitCleaned(p.input.outputPath, p.cleaned, p.png);
        if (committed) imgs.push_back(std::move(committed).value());
        break;
      }
      case pageState::readAgain:
      case pageState::shortOfMemory:
        cleanAlone(i, p.state == pageState::shortOfMemory, imgs);
        break;
      case pageState::refused:
      case pageState::pending:
        break;
    }
    statusUpdate(i + 1);
  }
}

bool pipeline::run(std::vector<img>& imgs, batchStats* stats) {
  std::vector<std::jthread> threads;
  try {
    threads.reserve(workers_.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  // On every way out of here the workers are told to stop before they are
  // joined (the threads' destructors join them).
  scopeGuard stop([&] {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  });
  {
    // Workers never take the interrupt signals: the handler, which removes
    // the temporary file being written, then always runs on this thread,
    // the only one that writes files. They inherit the mask at their start.
    sigset_t interrupts;
    sigset_t previous;
    sigemptyset(&interrupts);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, s);
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    scopeGuard restore([&] { pthread_sigmask(SIG_SETMASK, &previous, nullptr); });
    for (worker& w : workers_) {
      try {
        threads.emplace_back([this, &w] { work(w); });
      } catch (const std::exception&) {
        break;  // no thread (std::system_error) or no memory for it: fewer workers
      }
    }
  }
  if (threads.empty()) return false;

  commitInOrder(imgs);
  if (stats != nullptr) {
    std::lock_guard lock(mutex_);
    stats->workersStarted = static_cast<unsigned>(threads.size());
    stats->mostPagesInFlight = admission_.mostPagesInFlight();
    stats->mostMemoryCharged = admission_.mostHeldBytes();
  }
  return true;
}

// The pages into imgs, which has room for every entry.
void cleanInto(const std::vector<std::string>& entryPaths, const runLimits& limits, std::vector<img>& imgs,
               batchStats* stats) {
  const unsigned workers = static_cast<unsigned>(std::min<size_t>(limits.workers, entryPaths.size()));
  if (workers > 1) {
    std::unique_ptr<pipeline> p;
    try {
      p = std::make_unique<pipeline>(entryPaths, workers, limits.memoryBudgetBytes);
    } catch (const std::bad_alloc&) {
      // Not even the pipeline's bookkeeping fits: one thread cleans them.
    }
    if (p && p->run(imgs, stats)) return;
  }
  if (stats != nullptr) *stats = batchStats{};
  cleanOneByOne(entryPaths, imgs);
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
  std::vector<img> imgs;
  imgs.reserve(entryPaths.size());
  cleanInto(entryPaths, limits, imgs, stats);
  return imgs;
}

int runBatch(const std::vector<std::string>& args, const runLimits* limits) {
  if (args.size() < 2) {
    consoleLine("[ERROR] 请输入要处理的目录!!");
    return 0;
  }
  const std::string& directory = args[1];
  std::vector<std::string> entryPaths;
  std::string documentPath;
  std::vector<img> imgs;
  try {
    result<std::vector<dirEntry>> listing = listDirectory(directory);
    if (!listing) {
      consoleLine({"[ERROR] 读取目录[", directory, "]错误"});
      return 0;
    }
    // Paths are cleaned lexically, but the kernel resolves "link/.." after
    // following the link: where the cleaned argument names another
    // directory than the one listed, every path keeps the argument's ".."
    // elements. The entry paths are made here in their final form; what is
    // built from them (the cleaned files' paths) keeps them as they are.
    const dotDot rule = sameFile(directory, pathClean(directory)) ? dotDot::lexical : dotDot::kept;
    for (const dirEntry& entry : listing.value()) {
      if (entry.isDirectory) continue;
      if (entry.name.front() == '.') continue;
      entryPaths.push_back(pathJoin({directory, entry.name}, rule));
    }
    documentPath = pathJoin({directory, "pdf/print.pdf"}, rule);
    // Room for every page record now, so that keeping one never fails.
    imgs.reserve(entryPaths.size());
  } catch (const std::bad_alloc&) {
    // The listing, the paths or the records do not fit in memory; the line
    // needs none.
    consoleLine({"[ERROR] 读取目录[", directory, "]错误"});
    return 0;
  }
  runLimits chosen{1, 0};
  if (limits != nullptr) {
    chosen = *limits;
  } else {
    try {
      chosen = machineLimits(entryPaths.size());
    } catch (const std::bad_alloc&) {
      // The machine's limits could not be read: one worker.
    }
  }
  // The line counts the entries that are images by their first bytes.
  statusStart(entryPaths.size(), [&entryPaths](size_t i) { return fileLooksLikeImage(entryPaths[i]); });
  cleanInto(entryPaths, chosen, imgs, nullptr);
  statusFinish();
  createPdf(imgs, documentPath);
  return 0;
}

}  // namespace printprep

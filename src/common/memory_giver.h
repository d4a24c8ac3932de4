// What a runner of pages can give back when memory runs short for a step
// of one page: the memory of other pages and threads.
#pragma once

namespace printprep {

class memoryGiver {
 public:
  // Gives back something more; false when nothing is left to give, and the
  // step then fails as it stands. Called on the page's own thread.
  virtual bool giveBack() = 0;

 protected:
  ~memoryGiver() = default;
};

}  // namespace printprep

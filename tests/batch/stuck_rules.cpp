// The board's rules of the waits replaced, for the tests of a board that
// ends stuck: linked in place of src/batch/page_board_rules.cpp, so that the
// board finds every thread about to wait unable to be woken, and ends as
// stuck the first time one would wait. The board, the pipeline and the
// driver are those of the tool, compiled as they are; only this file
// differs.
#include "batch/page_board.h"

namespace printprep {

const char* boardState::brokenWait() const { return "forced: every wait is taken as one that never ends"; }

const char* boardState::brokenRule() const { return brokenWait(); }

}  // namespace printprep

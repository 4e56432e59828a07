#pragma once

// Moved: the GIF builder is support/gif.h, the file helpers support/temp_dir.h
// and the fake programs support/fake_program.h. Kept until the last user
// includes those instead.

#include "support/fake_program.h"
#include "support/gif.h"
#include "support/temp_dir.h"

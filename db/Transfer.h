#pragma once

// Moving files between the disk and the stored-file table: a drop's walk (FolderWalk.h),
// storing files into new rows (Store.h), saving a BLOB to a file (Save.h) and saving many into
// a folder (Export.h).

#include "db/Export.h"
#include "db/FolderWalk.h"
#include "db/Save.h"
#include "db/Store.h"
#include "db/TransferTypes.h"

// Test hooks of the registry and the handles: seams through which tests make
// an allocation fail. Inside the library only: this header is not installed,
// and nothing here is exported.
#pragma once

// Testing seam: while on, a new global state gets no bucket table.
void GlobalStateTestFailTableAllocation(bool fail);

// Testing seam: of the index entry objects that HandleCreate asks for from
// now on, the first skip are made and the count after them are not.
void HandleTestFailIndexObjects(int skip, int count);
// Testing seam: of the data and index entry objects that HandleMove and
// HandleTreeCopy make from now on, the first skip are made and the count
// after them are not.
void HandleTestFailMoveObjects(int skip, int count);

struct DATETIME;
// Testing seam: the clock that address-book key claims read (null: the real
// one).
void HandleTestSetKeyClock(void (*clock)(DATETIME*));

// Every heap block of the library goes through these calls, so that tests can make the N-th
// request fail and check each failure path.
#ifndef TARN_BASE_MEM_H_
#define TARN_BASE_MEM_H_

#include <cstddef>
#include <cstdint>

namespace tarn {

void* MemAlloc(size_t bytes);                // null on failure; contents uninitialised
void* MemCalloc(size_t count, size_t size);  // null on failure; zero-filled
void MemFree(void* p);                       // accepts null

// Test hook: the n-th request from now (1 = the next) fails; 0 turns failures off.
void MemFailAt(int64_t n);
// Requests counted since the last MemFailAt (failed ones included).
int64_t MemRequests();
// Blocks obtained and not yet released (for leak checks).
int64_t MemLiveBlocks();

}  // namespace tarn

#endif  // TARN_BASE_MEM_H_

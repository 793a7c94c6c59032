// The ASan options of an executable that draws with the window toolkit: its
// libraries are built without frame pointers, so the fast unwinder stops at
// their first frame and a leak's stack names no function a suppression could
// match. Unwound in full instead, deep enough for fontconfig's recursion.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0:malloc_context_size=100";
}

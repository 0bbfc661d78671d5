/* The floor for a full-screen capture: one GetImage of the root window through xcb, nothing
 * else. Prints the median of N captures in milliseconds. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <xcb/xcb.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 30;
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  double* t = calloc((size_t)n, sizeof *t);
  for (int i = 0; i < n; i++) {
    double start = now_ms();
    xcb_get_image_reply_t* r = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, s->width_in_pixels,
                      s->height_in_pixels, ~0u),
        NULL);
    if (r == NULL) return 1;
    free(r);
    t[i] = now_ms() - start;
  }
  qsort(t, (size_t)n, sizeof *t, cmp);
  printf("%.2f\n", t[n / 2]);
  xcb_disconnect(c);
  return 0;
}

# Shared by the benchmark scripts: runs each tool `reps` times in one
# process, taking turns (the order reversed every other round), and gives
# the median and range of each one's elapsed seconds with its last fit.
race <- function(tools, reps = 3L) {
  times <- matrix(NA_real_, reps, length(tools), dimnames = list(NULL, names(tools)))
  fits <- list()
  for (r in seq_len(reps)) {
    for (name in names(tools)[if (r %% 2 == 0) rev(seq_along(tools)) else seq_along(tools)]) {
      invisible(gc())
      times[r, name] <- system.time(fits[[name]] <- tools[[name]]())[["elapsed"]]
    }
  }
  list(seconds = apply(times, 2, stats::median), range = apply(times, 2, range), fits = fits)
}

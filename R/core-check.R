#' Check that the compiled library works
#'
#' Calls the package's native library through its full call frame and
#' returns a short status text naming the Armadillo release it was built
#' against.
#'
#' @return A character string such as
#'   `"OK (Armadillo 15.6.2; trace(I_3) = 3)"`.
#' @export
#' @examples
#' dornel_check()
dornel_check <- function() {
  .Call(`_dornel_dornel_rcpp_check`)
}

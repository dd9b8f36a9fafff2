.onLoad <- function(libname, pkgname) {
  # marginaleffects takes other packages' model classes from an option:
  # dornel's are added to it, whenever marginaleffects is loaded.
  add_classes <- function(...) {
    options(marginaleffects_model_classes = union(getOption("marginaleffects_model_classes"), marginaleffects_classes))
  }
  if (isNamespaceLoaded("marginaleffects")) add_classes()
  setHook(packageEvent("marginaleffects", "onLoad"), add_classes)
}

# data.table's grouping (keyed_sums()) is used through `[`, which data.table
# runs as its own only for code that declares itself aware of it.
.datatable.aware <- TRUE

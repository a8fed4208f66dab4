/* The shared library's objects all come from the engine archive. */
typedef int korvanis_empty_translation_unit;

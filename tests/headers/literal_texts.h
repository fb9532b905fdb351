/* String literals passed where the interface takes texts it only reads:
 * compiled with -Wwrite-strings -Werror in C, and as C++, where a literal is
 * const, so a parameter of plain char * would not compile.  Never called. */
#ifndef KIV_TESTS_LITERAL_TEXTS_H
#define KIV_TESTS_LITERAL_TEXTS_H

static inline void pass_literal_texts(SlaveVP *slave, HashTable *table) {
    Kiv__set_app_info("app");
    Kiv__set_input_info("input");
    Kiv_int__free(Kiv_int__strDup("copy"));
    Kiv_impl__create_single_interval_probe("probe", slave);
    Kiv_impl__create_histogram_probe(10, 0.0, 1.0, "probe", slave);
    Kiv_impl__record_time_point_into_new_probe("probe", slave);
    create_generic_probe("probe", slave);
    Kiv_impl__get_probe_by_name("probe", slave);
    (void)hashThisKey("key", 16);
    getEntryFromTable("key", table);
    getValueFromTable("key", table);
    addValueIntoTable("key", NULL, table);
    deleteEntryFromTable("key", table);
    makeFixedBinHist(4, 0, 1, "hist");
    makeFixedBinHistExt(4, 0, 1, "hist");
    Kiv_WL__throw_exception("message", slave, NULL);
    Kiv_int__throw_exception("message", NULL, NULL);
    Kiv_int__error("message");
}

#endif

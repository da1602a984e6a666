# Debian has no UK English thesaurus: the US English one (mythes-en-us).
idx=/usr/share/mythes/th_en_US_v2.idx
dat=/usr/share/mythes/th_en_US_v2.dat

# The UK English dictionary of Debian (hunspell-en-gb).
aff=/usr/share/hunspell/en_GB.aff
dic=/usr/share/hunspell/en_GB.dic

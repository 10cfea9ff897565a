// Distance metrics between feature vectors.
